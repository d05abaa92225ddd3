/*
 * Asks the update server for a newer release and installs it over the application folder. `create`
 * checks the settings that later calls rely on, `check` fetches and parses the release
 * description, and `download_and_install` takes the resulting `Release` through download,
 * signature check, unpacking, flush and swap. Each of those steps starts only when the one before
 * it succeeded, and the installed folder is not replaced until the last. The download and the new
 * folder live in a work directory that is removed on every return.
 */
#include "framework/core/update/updater.hpp"

#include <cstdio>
#include <system_error>

#include "framework/core/paths.hpp"
#include "framework/core/update/minisign.hpp"
#include "framework/core/update/semver.hpp"

namespace tavo::fw {

namespace fs = std::filesystem;

namespace {

// The work directory of one install, removed whatever happens to the install.
struct WorkDir {
  fs::path path;
  ~WorkDir() {
    // The error is taken and dropped, since a failed removal must not throw out of a destructor.
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

Result<fs::path> installed_folder() {
  // Worked out on the first call and kept, an error included. `canonical` resolves symbolic links,
  // so the result is the real folder and not a link to it.
  static const Result<fs::path> folder = []() -> Result<fs::path> {
    auto dir = paths::executable_dir();
    if (!dir) return dir;
    std::error_code ec;
    auto real = fs::canonical(*dir, ec);
    if (ec) return fail("The application cannot find its own folder.");
    return real;
  }();
  return folder;
}

Updater::Updater(UpdaterSettings settings, std::string endpoint)
    : settings_(std::move(settings)), endpoint_(std::move(endpoint)) {}

Result<Updater> Updater::create(UpdaterSettings settings, std::vector<std::string> endpoints) {
  if (endpoints.size() != 1) return fail("The updater needs exactly one update address.");
  if (!endpoints[0].starts_with("https://"))
    return fail("The update address must use HTTPS: " + endpoints[0]);
  TAVO_CHECK(minisign::PublicKey::parse_base64_file(settings.public_key));
  // `check` dereferences the parse of this same text without a test, and relies on it having been
  // checked here.
  if (!SemVer::parse(settings.current_version))
    return fail("The running version is not a semantic version.");
  return Updater(std::move(settings), std::move(endpoints[0]));
}

// Holds what both requests share; the callers add their own stall window, and the download also
// its minimum rate and leave to use plain HTTP.
fetch::Options Updater::options(std::chrono::seconds deadline, std::uint64_t max) const {
  fetch::Options o;
  o.ca_file = settings_.ca_file;
  o.user_agent = settings_.user_agent;
  o.limits.deadline = deadline;
  o.limits.max_bytes = max;
  o.stop = settings_.stop;
  return o;
}

Result<std::optional<Release>> Updater::check() {
  // What an interrupted install left behind goes first, so a crash costs at
  // most the disk space until the next check.
  if (!settings_.installed.empty()) folder::clean_leftovers(settings_.installed);
  // The description may be at most 1 MiB (1 << 20 bytes).
  auto opts = options(settings_.check_deadline, 1 << 20);
  opts.limits.stall = settings_.check_window;
  TAVO_TRY(answer, fetch::get(endpoint_, opts));
  // 204 means there is no update. It must be tested before the range below, which would let its
  // empty body through to the JSON parser.
  if (answer->status == 204) return std::optional<Release>{};
  if (answer->status < 200 || answer->status > 299)
    return fail("The update server answered with status " + std::to_string(answer->status) + ".");
  return parse_release(answer->body, *SemVer::parse(settings_.current_version), platform_keys());
}

Result<void> Updater::download_and_install(const Release& release, const fetch::ChunkFn& on_chunk,
                                           const std::function<void()>& on_finished) {
  TAVO_TRY(key, minisign::PublicKey::parse_base64_file(settings_.public_key));
  // The member holds the Base64 of the whole signature file, whose own lines are decoded again by
  // `parse_file`.
  auto sig_text = minisign::decode_base64(release.signature);
  if (!sig_text) return fail("The update's signature is not valid Base64.");
  TAVO_TRY(sig, minisign::Signature::parse_file(*sig_text));
  // The comment is not yet proven here, so this only refuses a mismatch before the download. A
  // match counts because the verification below covers the comment of this same `sig` before
  // anything is unpacked.
  if (settings_.require_signed_version &&
      !minisign::names_version(sig->trusted_comment, release.version))
    return fail("The update's signature was not made for version " + release.version + ".");

  const fs::path& installed = settings_.installed;
  if (installed.empty()) return fail("The application cannot find its own folder.");
  const folder::Product product{settings_.product_name, settings_.program};
  if (auto ok = folder::check_replaceable(installed, product); !ok) return ok;

  // Plain HTTP is let through for the archive only, as its signature is checked afterwards;
  // `create` insists on HTTPS for the description.
  bool plain = release.url.starts_with("http://");
  if (plain)
    std::fprintf(stderr,
                 "%s: warning: the update is downloaded over plain HTTP (%s); its "
                 "signature is checked before it is used\n",
                 settings_.program.c_str(), release.url.c_str());
  else if (!release.url.starts_with("https://"))
    return fail("The update's address is neither HTTPS nor HTTP.");

  TAVO_TRY(made, folder::make_work_dir(installed));
  // From here on every return removes the directory with all it holds, after a successful swap
  // too.
  WorkDir work{*made};
  fs::path archive = work.path / "download";
  auto opts = options(settings_.download_deadline, settings_.max_download);
  opts.allow_plain_http = plain;
  opts.limits.min_rate = settings_.download_min_rate;
  opts.limits.stall = settings_.download_window;
  // A prehashed signature signs the download's hash, which is taken as the
  // pieces arrive; the legacy form signs the bytes and reads the file again.
  minisign::Prehash hash;
  fetch::DataFn on_data;
  // The lambda refers to `hash`, which must therefore outlive the download. For a legacy signature
  // `on_data` stays empty and nothing is hashed.
  if (sig->prehashed) on_data = [&hash](const char* data, std::size_t n) { hash.update(data, n); };
  if (auto got = fetch::download(release.url, archive, opts, on_chunk, on_data); !got) return got;
  // Reports the end of the transfer only; the signature can still fail after this.
  if (on_finished) on_finished();
  if (settings_.on_step) settings_.on_step(folder::Step::downloaded);

  // Nothing of the download is looked at before its signature holds.
  auto valid = sig->prehashed ? minisign::verify_prehash(*key, *sig, hash.digest())
                              : minisign::verify_file(*key, *sig, archive);
  if (!valid) return valid;

  // The new folder takes the installed one's name inside the work directory: for an installed
  // folder "/opt/app" it is "app" there.
  fs::path fresh = work.path / installed.filename();
  if (auto unpacked =
          folder::unpack(archive, fresh, product, settings_.unpack_limits, settings_.on_step);
      !unpacked)
    return unpacked;
  // The archive goes before the flush, so its pages need not reach the disk.
  std::error_code ec;
  // A failed removal is no error, since the work directory's own removal covers the archive as
  // well.
  fs::remove(archive, ec);
  if (auto flushed = folder::flush(fresh, settings_.on_step); !flushed) return flushed;
  // The flush has to come before this, or a power loss after the swap could leave an incomplete
  // folder at the install path.
  return folder::swap_in(fresh, installed, settings_.on_step);
}

}  // namespace tavo::fw
