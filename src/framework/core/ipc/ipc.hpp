#pragma once
// Commands from page scripts (the IPC bridge) and the rules that decide which
// page may call which command.
//
// A page calls `window.__TAVO_IPC__.invoke(command, args)`; the bridge script
// that defines it is injected only into the top frame of web views created
// with `WindowOptions::ipc`. The call reaches the shell through a script
// message handler that only the bridge's own half, in a script world of its
// own in that top frame, can reach. Before anything runs, the framework takes
// the calling web view's label (the view whose content manager heard the
// message) and the origin of the document that view has committed, as the web
// engine reports it, and checks them against the capabilities; nothing the
// page script says about itself is trusted. Only then is the command
// dispatched.
//
// A frame may also POST to tavo-ipc://localhost/<command> itself (workers
// and frames of the office's own origin do): such a call is judged by the
// request's view and its Origin header, as the web engine set it, and goes
// through the same check and dispatch.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.hpp"

namespace tavo::fw {

class App;

// A rule set: which web views and page origins it covers, and the permission
// identifiers it grants.
struct Capability {
  std::string identifier;
  std::vector<std::string> webviews;     // web-view label patterns ("main", "pv-*")
  bool local = false;                    // covers the built-in pages (tavo://localhost)
  std::vector<std::string> remote_urls;  // URL patterns such as "http://127.0.0.1:*/*"
  std::vector<std::string> permissions;  // "allow-update-state", "core:default", ...
};

// The permission that allows a command: "allow-" and the name with each
// underscore turned into a hyphen ("browser_close_tab" -> "allow-browser-close-tab").
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// A URL pattern: a scheme, a host and a port (each exact, or "*" for any),
// and a path that must be "*" or "/*" (an Origin carries no path). Patterns
// of any other form are refused when the application is built.
struct UrlPattern {
  std::string scheme, host, port;
  static std::optional<UrlPattern> parse(std::string_view pattern);
  // `origin` is a serialised origin such as "http://127.0.0.1:5173".
  bool matches_origin(std::string_view origin) const;
};

// A label pattern: exact text, or with "*" standing for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// The answer to one call. Exactly one answer reaches the page: the first
// `resolve` or `reject` wins, later ones are ignored, and a responder dropped
// without answering rejects with "The command did not answer.". Callable from
// any thread.
class Responder {
 public:
  using Finish = std::function<void(bool ok, std::string body)>;
  explicit Responder(Finish finish);
  void resolve(const nlohmann::json& value) const;
  // Answers with `text` as a JSON string, written straight from it: a large
  // answer (a page picture) is neither copied into a JSON value first nor
  // written twice.
  void resolve_string(std::string_view text) const;
  void reject(std::string text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  nlohmann::json args;  // always an object (an absent body reads as {})
  std::string webview;  // the calling web view's label
  std::string origin;   // the calling frame's origin
  Responder respond;
};

// The framework's own commands, in one table (ipc_gtk.cpp) that both the
// permission rules and the dispatch read, so that each is named once.
struct AppCore;
struct WindowEntry;
struct CoreCommand {
  std::string_view name;        // "core:window|start_dragging"
  std::string_view permission;  // "core:window:allow-start-dragging"
  bool in_default_set;          // granted by "core:default"
  // Runs the command for the window that hosts the calling view; it answers
  // the call itself.
  void (*run)(AppCore& core, WindowEntry& window, Invoke& call);
};
std::span<const CoreCommand> core_commands();
// The table's entry for `name`, or null.
const CoreCommand* find_core_command(std::span<const CoreCommand> core, std::string_view name);

// Decides one call: true when some capability covering the web view and the
// origin grants the command's permission and none denies it. The framework's
// own commands are allowed by the permissions that `core` gives them.
//
// A remote origin is covered by a capability only when both hold: it fits
// one of the capability's remote URL patterns, and it is exactly
// `trusted_remote`, the one remote origin the application trusts at this
// moment (scheme, host and port, as serialised). The patterns are the outer
// bound of what may ever be trusted; `trusted_remote` narrows it to the one
// page origin that is the application's own now. An empty `trusted_remote`
// trusts no remote origin. Local content is judged by `local` alone.
bool permitted(const std::vector<Capability>& caps, std::span<const CoreCommand> core,
               std::string_view webview, std::string_view origin, std::string_view command,
               std::string_view trusted_remote);

// Whether any rule set names the command at all (or it is one of the
// framework's own): a name that none names is an unknown command, whoever
// calls it.
bool known_command(const std::vector<Capability>& caps, std::span<const CoreCommand> core,
                   std::string_view command);

// The application's command dispatcher. Returns false for a name it does not
// know, which the framework rejects as an unknown command.
using CommandHandler = std::function<bool(App, Invoke&)>;

// Texts of the framework's own refusals.
std::string unknown_command_text(std::string_view command);
std::string not_allowed_text(std::string_view command);

// Reading arguments. Each error names the command and the key, and stops the
// command before it runs.
namespace args {
Result<std::string> text(const Invoke& call, const char* key);
Result<std::optional<std::string>> optional_text(const Invoke& call, const char* key);
Result<std::uint32_t> whole(const Invoke& call, const char* key);
Result<std::optional<std::uint32_t>> optional_whole(const Invoke& call, const char* key);
Result<double> number(const Invoke& call, const char* key);
Result<std::optional<bool>> optional_boolean(const Invoke& call, const char* key);
}  // namespace args

}  // namespace tavo::fw
