/*
 * Turns the update server's JSON into a `Release` for this machine, or into nothing when the
 * offered version is not newer. `platform_keys` names the entries that fit the processor, and
 * `parse_release` looks them up under "platforms", or reads the address and signature from the top
 * level when that member is absent. The versions are compared last, so a malformed description is
 * an error even when it offers no update.
 */
#include "framework/core/update/release.hpp"

#include <sys/utsname.h>

#include <nlohmann/json.hpp>

namespace tavo::fw {

namespace {

using nlohmann::json;

Error wrong(std::string_view member, std::string_view what) {
  return Error{"The release description's \"" + std::string(member) + "\" " + std::string(what) +
               "."};
}

// `name` is the key looked up in `obj`, while `where` is the full path for the error text, such as
// "platforms.linux-x86_64.url" for the key "url".
Result<std::string> string_member(const json& obj, std::string_view name, std::string_view where) {
  auto it = obj.find(name);
  if (it == obj.end()) return std::unexpected(wrong(where, "is missing"));
  if (!it->is_string()) return std::unexpected(wrong(where, "is not a string"));
  return it->get<std::string>();
}

}  // namespace

std::vector<std::string> platform_keys() {
  utsname u{};
  std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
  // The kernel names 64-bit ARM "aarch64" and 64-bit x86 "x86_64", as the
  // release keys do; older 32-bit x86 names vary, so they are folded.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") machine = "i686";
  // On x86_64 this gives "linux-x86_64" and "linux-x86_64-folder"; an i386 or i586 machine gets
  // "linux-i686".
  std::string key = "linux-" + machine;
  return {key, key + "-folder"};
}

Result<std::optional<Release>> parse_release(std::string_view body, const SemVer& current,
                                             const std::vector<std::string>& keys) {
  // With exceptions off, a syntax error comes back as a discarded value, which must be tested
  // before anything else is asked of `doc`.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return fail("The release description is not valid JSON.");
  if (!doc.is_object()) return fail("The release description is not a JSON object.");

  TAVO_TRY(version, string_member(doc, "version", "version"));
  auto offered = SemVer::parse(*version);
  if (!offered) return std::unexpected(wrong("version", "is not a semantic version"));

  Release r;
  // The text is kept as written, since the updater later looks for exactly this text in the
  // signature's trusted comment.
  r.version = *version;
  // A null counts as absent here, unlike in `string_member`, where it is an error.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(wrong("notes", "is not a string"));
    r.notes = it->get<std::string>();
  }
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null() && !it->is_string())
    return std::unexpected(wrong("pub_date", "is not a string"));

  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    if (!platforms->is_object()) return std::unexpected(wrong("platforms", "is not an object"));
    // Points into `doc`, which stays unchanged while the entry is read.
    const json* entry = nullptr;
    std::string name;
    // The order of `keys` decides: the first one present is taken and the rest are not looked at.
    for (const auto& key : keys) {
      if (auto it = platforms->find(key); it != platforms->end()) {
        entry = &*it;
        name = key;
        break;
      }
    }
    if (!entry)
      return fail("The release offers nothing for this platform (" +
                  (keys.empty() ? std::string("?") : keys.front()) + ").");
    std::string where = "platforms." + name;
    if (!entry->is_object()) return std::unexpected(wrong(where, "is not an object"));
    TAVO_TRY(url, string_member(*entry, "url", where + ".url"));
    TAVO_TRY(sig, string_member(*entry, "signature", where + ".signature"));
    r.url = *url;
    r.signature = *sig;
  } else {
    TAVO_TRY(url, string_member(doc, "url", "url"));
    TAVO_TRY(sig, string_member(doc, "signature", "signature"));
    r.url = *url;
    r.signature = *sig;
  }

  // Only a newer version counts; the same or an older one is no update, so a
  // server cannot walk an installation back to a version with known faults.
  if (*offered <= current) return std::optional<Release>{};
  // Build metadata does not count in the comparison above, so 1.2.0+5 is no update for 1.2.0.
  return std::optional<Release>{std::move(r)};
}

}  // namespace tavo::fw
