/*
 * Decides from plain strings and lists whether a page may call a command, carries the one answer
 * back, and reads typed arguments out of the call's JSON. For a decision, the command's name
 * becomes a permission name, the capabilities covering the calling view and origin are picked out,
 * and their permission lists are searched for it. The only shared mutable state is the one behind
 * a responder, which its copies hold together under a mutex. The argument readers return errors as
 * values, so a command can stop before it acts.
 */
#include "framework/core/ipc/ipc.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "framework/core/text/json_text.hpp"
#include "url/url.hpp"

namespace tavo::fw {

std::string allow_permission(std::string_view command) {
  std::string p = "allow-";
  for (char c : command) p += (c == '_') ? '-' : c;
  return p;
}

// Must spell names exactly as allow_permission does, since permitted and known_command compare
// both results with the same lists: "close_tab" gives "deny-close-tab".
std::string deny_permission(std::string_view command) {
  std::string p = "deny-";
  for (char c : command) p += (c == '_') ? '-' : c;
  return p;
}

std::optional<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern p;
  p.scheme = std::string(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(slash);
  if (path != "/*" && path != "/") return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 host keeps its colons inside the brackets.
  auto colon = authority.rfind(':');
  // The last colon starts a port only when no "]" follows it: "[::1]:8080" splits into "[::1]" and
  // "8080", while "[::1]" stays whole with an empty port.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    p.host = std::string(authority.substr(0, colon));
    p.port = std::string(authority.substr(colon + 1));
    // A colon with nothing after it is refused, because an empty port already means that the
    // pattern named none.
    if (p.port.empty()) return std::nullopt;
  } else {
    p.host = std::string(authority);
  }
  for (char c : p.scheme)
    if (c == '*') return std::nullopt;
  return p;
}

bool UrlPattern::matches_origin(std::string_view origin) const {
  // The origin is re-read by the URL parser, so that "HTTP://127.0.0.1:080"
  // and other spellings cannot slip past an exact comparison.
  auto url = url::Url::parse(origin);
  // An origin that does not come back from the parser letter for letter is refused, not
  // normalised.
  if (!url || url->origin() != origin) return false;
  if (url->scheme() != scheme) return false;
  if (host != "*" && url->hostname() != host) return false;
  if (port == "*") return true;
  // A pattern without a port fits only an origin whose parsed port is empty too; "*" is what
  // accepts any port.
  if (port.empty()) return url->port().empty();
  return url->port() == port;
}

// Each star first stands for nothing and takes in one more character whenever the text after it
// fails to fit. With "a*bc" and "abbc", the first "b" fits but "c" does not, so the star takes
// that "b" and the rest then matches. Stars left at the end of the pattern match empty text.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Glob with "*" only; backtracking over the last star keeps it linear.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const CoreCommand* find_core_command(std::span<const CoreCommand> core, std::string_view name) {
  for (const auto& c : core)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

std::string permission_for(const CoreCommand* own, std::string_view command) {
  return own ? std::string(own->permission) : allow_permission(command);
}

// The "core:default" entry helps only a command found in the framework's table and marked there as
// in the default set; for other commands the exact permission has to be listed.
bool grants(const Capability& cap, const CoreCommand* own, const std::string& permission) {
  for (const auto& p : cap.permissions) {
    if (p == permission) return true;
    if (p == "core:default" && own && own->in_default_set) return true;
  }
  return false;
}

bool covers(const Capability& cap, std::string_view webview, std::string_view origin,
            std::string_view trusted_remote) {
  bool view_ok = false;
  for (const auto& pattern : cap.webviews)
    if (label_matches(pattern, webview)) view_ok = true;
  if (!view_ok) return false;
  if (cap.local && origin == "tavo://localhost") return true;
  // Checked before the patterns, so a pattern that fits the origin is not enough by itself. The
  // empty case is tested separately so that an empty origin cannot equal an empty trusted one.
  if (trusted_remote.empty() || origin != trusted_remote) return false;
  for (const auto& text : cap.remote_urls)
    if (auto pattern = UrlPattern::parse(text); pattern && pattern->matches_origin(origin))
      return true;
  return false;
}

}  // namespace

bool permitted(const std::vector<Capability>& caps, std::span<const CoreCommand> core,
               std::string_view webview, std::string_view origin, std::string_view command,
               std::string_view trusted_remote) {
  // The "core:" names are the framework's: only its table's commands exist.
  const CoreCommand* own = find_core_command(core, command);
  if (!own && command.starts_with("core:")) return false;
  const std::string permission = permission_for(own, command);
  const std::string deny = command.starts_with("core:") ? std::string() : deny_permission(command);
  bool allowed = false;
  // The loop does not stop at the first grant: a later capability that covers the same caller may
  // still deny the command, and a denial wins in whichever order they stand. Capabilities that do
  // not cover the caller neither grant nor deny.
  for (const auto& cap : caps) {
    if (!covers(cap, webview, origin, trusted_remote)) continue;
    for (const auto& p : cap.permissions)
      if (!deny.empty() && p == deny) return false;
    if (grants(cap, own, permission)) allowed = true;
  }
  return allowed;
}

// Looks at the permission lists without regard to view or origin, and a denial counts as naming
// the command just as a grant does.
bool known_command(const std::vector<Capability>& caps, std::span<const CoreCommand> core,
                   std::string_view command) {
  if (command.starts_with("core:")) return find_core_command(core, command) != nullptr;
  const std::string allow = allow_permission(command), deny = deny_permission(command);
  for (const auto& cap : caps)
    for (const auto& p : cap.permissions)
      if (p == allow || p == deny) return true;
  return false;
}

// --- Responder -------------------------------------------------------------

struct Responder::State {
  std::mutex mutex;
  bool answered = false;
  Finish finish;
  // Runs when the last copy of the responder is gone, so nobody else can hold the state and no
  // lock is taken.
  ~State() {
    if (!answered && finish) finish(false, "The command did not answer.");
  }
};

Responder::Responder(Finish finish) : state_(std::make_shared<State>()) {
  state_->finish = std::move(finish);
}

namespace {
// A template because the state type is private to Responder: its type is deduced here, never
// named. The callback is moved out under the lock and called after it is released, so a callback
// that asks the same responder whether it has answered does not deadlock.
template <typename S>
void answer(S& state, bool ok, std::string body) {
  Responder::Finish finish;
  {
    std::lock_guard lock(state.mutex);
    if (state.answered) return;
    state.answered = true;
    finish = std::move(state.finish);
  }
  if (finish) finish(ok, std::move(body));
}
}  // namespace

void Responder::resolve(const nlohmann::json& value) const {
  answer(*state_, true, to_json_text(value));
}

void Responder::resolve_string(std::string_view text) const {
  std::string body;
  append_json_string(body, text);
  answer(*state_, true, std::move(body));
}

void Responder::reject(std::string text) const { answer(*state_, false, std::move(text)); }

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::string unknown_command_text(std::string_view command) {
  return "Unknown command " + std::string(command) + ".";
}

std::string not_allowed_text(std::string_view command) {
  return "The command " + std::string(command) + " is not allowed here.";
}

// --- Arguments ---------------------------------------------------------------

namespace args {

namespace {

std::unexpected<Error> bad(const Invoke& call, const char* key, std::string_view expected) {
  return fail("invalid argument \"" + std::string(key) + "\" for command " + call.command +
              ": expected " + std::string(expected) + ".");
}

// The pointer leads into the call's own arguments and is good only while they stay unchanged. Null
// means the key is absent; a key holding JSON null gives a real pointer.
const nlohmann::json* find(const Invoke& call, const char* key) {
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> as_whole(const nlohmann::json& v) {
  // The unsigned test comes first because the library's integer test is true for unsigned values
  // as well. 4294967295 passes and 4294967296 gives nothing.
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= std::numeric_limits<std::uint32_t>::max())
      return static_cast<std::uint32_t>(n);
  }
  // Fractions, negative numbers and numbers written with an exponent or a
  // decimal point are not whole numbers here, even "1.0".
  return std::nullopt;
}

constexpr std::string_view kWhole = "a whole number from 0 to 4294967295";
constexpr std::string_view kWholeOrNull = "a whole number from 0 to 4294967295 or null";

}  // namespace

Result<std::string> text(const Invoke& call, const char* key) {
  const auto* v = find(call, key);
  if (!v || !v->is_string()) return bad(call, key, "a text");
  return v->get<std::string>();
}

// A missing key and a null both succeed with an empty optional; a value of another type is an
// error, not treated as absent.
Result<std::optional<std::string>> optional_text(const Invoke& call, const char* key) {
  const auto* v = find(call, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return bad(call, key, "a text or null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint32_t> whole(const Invoke& call, const char* key) {
  const auto* v = find(call, key);
  if (!v) return bad(call, key, kWhole);
  auto n = as_whole(*v);
  if (!n) return bad(call, key, kWhole);
  return *n;
}

Result<std::optional<std::uint32_t>> optional_whole(const Invoke& call, const char* key) {
  const auto* v = find(call, key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>();
  auto n = as_whole(*v);
  if (!n) return bad(call, key, kWholeOrNull);
  return std::optional<std::uint32_t>(*n);
}

// Whole numbers are accepted too and converted to double, so integers beyond 2^53 may be rounded.
Result<double> number(const Invoke& call, const char* key) {
  const auto* v = find(call, key);
  if (!v || !v->is_number()) return bad(call, key, "a number");
  return v->get<double>();
}

Result<std::optional<bool>> optional_boolean(const Invoke& call, const char* key) {
  const auto* v = find(call, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return bad(call, key, "true, false or null");
  return std::optional<bool>(v->get<bool>());
}

}  // namespace args

}  // namespace tavo::fw
