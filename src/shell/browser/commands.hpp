#pragma once
// The nine browser commands that the office page calls: their meaning, their
// replies and their error texts. Replies are JSON values whose objects list
// their keys in ascending byte order ("made" before "tab").
//
// Every command runs on the main thread. `browser_cookies`, `browser_forget`
// and `browser_snapshot` answer later, from the web engine's completions, and
// hold no thread while they wait.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/gtk/app/app.hpp"
#include "shell/browser/registry.hpp"

namespace tavo::browser {

inline constexpr const char* kNotOpen = "The browser is not open.";
inline constexpr const char* kNotAddress = "That is not a web address.";
inline constexpr const char* kCookiesSilent = "The cookie store did not answer.";

struct ShowRequest {
  std::string project;
  std::optional<std::uint32_t> tab;
  bool new_tab = false;
  std::optional<std::string> url;
  fw::Rect rect;
};

// The tab that `browser_show` shows (under the lock): a new one for newTab,
// the requested one when it is open (made active), the active one, or else a
// new one. A requested number that is not open is never created.
std::uint32_t choose_tab(std::map<std::string, Tabs>& projects, const std::string& key,
                         std::optional<std::uint32_t> tab, bool new_tab);

// A rectangle no smaller than 1 by 1.
fw::Rect at_least_one(fw::Rect r) noexcept;

// {"active": n or null, "tabs": [{"loading", "tab", "title", "url"}...]}
nlohmann::json tabs_json(const Browsers& browsers, const std::string& key);

// Whether a cookie of `domain` belongs to the normalised `host`: the same
// domain, a subdomain of it or a parent domain of it.
bool cookie_of(std::string_view domain, std::string_view host);
// White space off both ends, every leading "." off, ASCII letters in lower case.
std::string normalise_host(std::string_view host);
nlohmann::json cookie_json(const fw::Cookie& cookie);

fw::Result<nlohmann::json> browser_show(fw::App app, const ShowRequest& request);
void browser_hide(fw::App app);
fw::Result<void> browser_bounds(fw::App app, std::string_view project, fw::Rect rect);
// The project's tabs; also starts, at idle, the web process that the
// project's first tab will take (fw::App::warm_store).
nlohmann::json browser_tabs(fw::App app, std::string_view project);
nlohmann::json browser_close_tab(fw::App app, std::string_view project, std::uint32_t tab);
fw::Result<void> browser_go(fw::App app, std::string_view project, std::string_view to);
// The cookies that a view's store would send to `url`; a list of cookie_json.
void browser_cookies(fw::App app, std::string_view project, std::string_view url,
                     fw::Responder respond);
// The cookies among `cookies` that `browser_forget` deletes for `host`.
std::vector<fw::Cookie> cookies_of_host(std::vector<fw::Cookie> cookies, std::string_view host);
// Deletes the cookies of `host` and its parent and child domains; answers
// with how many went.
void browser_forget(fw::App app, std::string_view project, std::string_view host,
                    fw::Responder respond);

// The dispatcher's entries: each reads its arguments in the documented order
// (the first bad one rejects the call) and answers exactly once.
namespace command {
void show(fw::App app, fw::Invoke& call);
void hide(fw::App app, fw::Invoke& call);
void bounds(fw::App app, fw::Invoke& call);
void tabs(fw::App app, fw::Invoke& call);
void close_tab(fw::App app, fw::Invoke& call);
void go(fw::App app, fw::Invoke& call);
void cookies(fw::App app, fw::Invoke& call);
void forget(fw::App app, fw::Invoke& call);
void snapshot(fw::App app, fw::Invoke& call);
}  // namespace command

}  // namespace tavo::browser
