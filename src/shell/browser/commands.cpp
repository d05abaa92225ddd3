/*
 * Turns the page's requests about a project's browser into operations on child views and on the
 * tab registry. The entries in the command namespace read arguments from the call, stop at the
 * first one that fails, and pass the rest to the browser_ functions, which do the work. A project
 * becomes a key, and the key with a tab number becomes the view label that ties registry pages to
 * views. Registry data is reached through with(), and the app calls on views are made outside its
 * callbacks. Cookie requests finish later, so their callbacks own copies of what they need, the
 * responder included.
 */
#include "shell/browser/commands.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "shell/browser/snapshot.hpp"
#include "url/address.hpp"
#include "url/utf8.hpp"

namespace tavo::browser {

using nlohmann::json;

namespace {

// The cookie store answers on the main thread; a request that it leaves
// unanswered this long is rejected, so the page never waits for ever.
constexpr auto kCookieWait = std::chrono::seconds(30);

// Each request gets a limit of its own. browser_forget makes two in a row, so it can take about 60
// seconds to answer.
fw::Deadline cookie_deadline() { return {kCookieWait, kCookiesSilent}; }

// Works without the locale and changes only A to Z, so the bytes of a multi-byte UTF-8 character
// pass through intact.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only leading dots go: "..a.com." becomes "a.com.". Text made of dots alone becomes empty, which
// cookie_of has to handle.
std::string strip_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  return std::string(s);
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), lower);
  return s;
}

// True only for a match at a label boundary. "shop.example.com" ends with "example.com" and has a
// dot at index 16 - 11 - 1 = 4, so it matches; "badexample.com" has a "d" at index 2, so it does
// not. The text must be strictly longer, or the index would wrap below zero.
bool ends_with_label(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.ends_with(suffix) &&
         text[text.size() - suffix.size() - 1] == '.';
}

// An absent value becomes null, while a present but empty string stays an empty string.
json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace

// The result may differ from the requested tab, so callers must go on with the returned number.
std::uint32_t choose_tab(std::map<std::string, Tabs>& projects, const std::string& key,
                         std::optional<std::uint32_t> tab, bool new_tab_wanted) {
  // A wish for a new tab wins over a tab number given in the same request.
  if (new_tab_wanted) return new_tab(projects, key, std::nullopt);
  auto it = projects.find(key);
  if (tab) {
    if (it != projects.end()) {
      auto& order = it->second.order;
      if (std::find(order.begin(), order.end(), *tab) != order.end()) {
        it->second.active = *tab;
        return *tab;
      }
    }
    // With tabs 1 and 2 open, a request for 7 lands here: it gets a new tab, not the active one.
    return new_tab(projects, key, std::nullopt);
  }
  if (it != projects.end() && it->second.active) return *it->second.active;
  return new_tab(projects, key, std::nullopt);
}

// Only the size is corrected, never the position: 0 by 300 becomes 1 by 300.
fw::Rect at_least_one(fw::Rect r) noexcept {
  r.width = std::max(r.width, 1.0);
  r.height = std::max(r.height, 1.0);
  return r;
}

json tabs_json(const Browsers& browsers, const std::string& key) {
  json reply = {{"active", nullptr}, {"tabs", json::array()}};
  auto it = browsers.projects.find(key);
  if (it == browsers.projects.end()) return reply;
  if (it->second.active) reply["active"] = *it->second.active;
  // The stored order decides the order of the reply; the pages map is only looked up by label.
  for (std::uint32_t tab : it->second.order) {
    auto page = browsers.pages.find(view_label(key, tab));
    // A tab without a page record is still listed, with the default values of Page. The fallback
    // must outlive the reference below.
    Page none;
    const Page& p = page == browsers.pages.end() ? none : page->second;
    reply["tabs"].push_back(
        {{"tab", tab}, {"url", p.url}, {"title", p.title}, {"loading", p.loading}});
  }
  return reply;
}

// The domain is cleaned here but the host is compared as it stands, so it must already be
// normalised. For host "shop.example.com", both "example.com" and "a.shop.example.com" match, but
// the sibling "other.example.com" does not. An empty domain matches nothing.
bool cookie_of(std::string_view domain, std::string_view host) {
  std::string d = ascii_lower(strip_dots(domain));
  if (d.empty()) return false;
  return d == host || ends_with_label(d, host) || ends_with_label(host, d);
}

// Dots behind leading white space would be missed if the dots went first: " .Example.COM " has to
// become "example.com".
std::string normalise_host(std::string_view host) {
  // White space first (it may be Unicode), then the dots, then the case.
  return ascii_lower(strip_dots(url::utf8::trim_white_space(host)));
}

json cookie_json(const fw::Cookie& c) {
  // Stays null when the cookie carries no same-site value.
  json sameSite = nullptr;
  if (c.same_site) {
    switch (*c.same_site) {
      case fw::SameSite::strict:
        sameSite = "Strict";
        break;
      case fw::SameSite::lax:
        sameSite = "Lax";
        break;
      case fw::SameSite::none:
        sameSite = "None";
        break;
    }
  }
  // Works on a copy, as the cookie is const. Just one leading dot is taken off, so ".example.com"
  // is reported as "example.com".
  std::optional<std::string> domain = c.domain;
  if (domain && domain->starts_with('.')) domain->erase(0, 1);
  return {
      {"name", c.name},
      {"value", c.value},
      {"domain", or_null(domain)},
      {"path", or_null(c.path)},
      {"secure", c.secure},
      {"httpOnly", c.http_only},
      {"sameSite", sameSite},
      {"expires", c.expires ? json(*c.expires) : json(nullptr)},
  };
}

// --- The commands ------------------------------------------------------------------

fw::Result<json> browser_show(fw::App app, const ShowRequest& r) {
  std::string key = project_key(r.project);
  std::optional<url::Url> target;
  if (r.url) target = address(*r.url);  // refused text counts as no URL
  // Choosing and recording the tab happen in one callback, so both see the same registry state.
  std::uint32_t n =
      with(app, [&](Browsers& b) { return choose_tab(b.projects, key, r.tab, r.new_tab); });
  std::string label = view_label(key, n);
  fw::Rect rect = at_least_one(r.rect);

  // The registry can hold a tab that has no view yet, such as one that choose_tab has just added.
  if (!app.has_child_view(label)) {
    std::string url = target ? std::string(target->href()) : std::string("about:blank");
    TAVO_CHECK(open_tab(app, r.project, n, url, rect));
    return json{{"made", true}, {"tab", n}};
  }
  // The other views are hidden first, and this one is placed before it is shown, so that it does
  // not appear at its old position.
  hide_all_but(app, label);
  TAVO_CHECK(app.place_child_view(label, rect));
  TAVO_CHECK(app.show_child_view(label));
  // A tab whose page had ended comes back where it was, unless it is sent
  // elsewhere anyway.
  std::optional<std::string> again = take_ended(app, label);
  // A requested address wins over the ended page's own. With neither, nothing is loaded and the
  // page is shown as it was.
  std::optional<std::string> load = target ? std::string(target->href()) : again;
  if (load) {
    TAVO_CHECK(app.child_view_load(label, *load));
  }
  return json{{"made", false}, {"tab", n}};
}

void browser_hide(fw::App app) { hide_all_but(app, ""); }

// Having no active view counts as success with nothing done, whereas browser_go reports an error
// for it.
fw::Result<void> browser_bounds(fw::App app, std::string_view project, fw::Rect rect) {
  auto label = active_view(app, project);
  if (!label) return {};
  return app.place_child_view(*label, at_least_one(rect));
}

json browser_tabs(fw::App app, std::string_view project) {
  std::string key = project_key(project);
  json reply = with(app, [&](Browsers& b) { return tabs_json(b, key); });
  // A page that asks for a project's tabs is about to show that project's
  // browser, and its first tab would wait for a web process of its own: one
  // is started for it at the loop's next idle turn. A project with an open
  // tab already has its process, and one nobody asks about costs nothing.
  app.warm_store(store_id(project));
  return reply;
}

json browser_close_tab(fw::App app, std::string_view project, std::uint32_t tab) {
  std::string key = project_key(project);
  std::string label = view_label(key, tab);
  // A failed close is ignored on purpose: the tab leaves the registry below whether or not its
  // view existed or closed.
  if (app.has_child_view(label)) (void)app.close_child_view(label);
  auto active = with(app, [&](Browsers& b) { return drop_tab(b, key, tab); });
  return json{{"active", active ? json(*active) : json(nullptr)}};
}

fw::Result<void> browser_go(fw::App app, std::string_view project, std::string_view to) {
  auto label = active_view(app, project);
  if (!label) return fw::fail(kNotOpen);
  // The words must match exactly; anything else, "Back" included, is treated as an address.
  const bool step = to == "back" || to == "forward" || to == "stop" || to == "reload";
  std::optional<url::Url> target;
  if (!step) {
    // Checked before take_ended, so refused text returns without having touched the ended page's
    // record.
    target = address(to);
    if (!target) return fw::fail(kNotAddress);
  }
  // A tab whose page had ended has no page to step in: any of these loads
  // its page again, and an address goes where it says.
  if (auto again = take_ended(app, *label))
    return app.child_view_load(*label, target ? std::string(target->href()) : *again);
  if (to == "back") return app.child_view_back(*label);
  if (to == "forward") return app.child_view_eval(*label, "history.forward()");
  if (to == "stop") return app.child_view_eval(*label, "window.stop()");
  if (to == "reload") return app.child_view_reload(*label);
  // Only reached when the text was no step word, so the target is set here.
  return app.child_view_load(*label, target->href());
}

// Each early return answers the responder itself; otherwise the callback does.
void browser_cookies(fw::App app, std::string_view project, std::string_view url,
                     fw::Responder respond) {
  auto label = active_view(app, project);
  if (!label) return respond.reject(kNotOpen);
  auto target = address(url);
  if (!target) return respond.reject(kNotAddress);
  // The callback captures only the responder. The project and url parameters are views that may be
  // gone by the time it runs.
  app.child_view_cookies(*label, std::string(target->href()), cookie_deadline(),
                         [respond](fw::Result<std::vector<fw::Cookie>> cookies) {
                           if (!cookies) return respond.reject(std::move(cookies.error().text));
                           json reply = json::array();
                           for (const fw::Cookie& c : *cookies) reply.push_back(cookie_json(c));
                           respond.resolve(reply);
                         });
}

// Takes the list by value so that matching cookies can be moved out. The host is normalised once,
// as cookie_of requires.
std::vector<fw::Cookie> cookies_of_host(std::vector<fw::Cookie> cookies, std::string_view host) {
  std::string wanted = normalise_host(host);
  std::vector<fw::Cookie> doomed;
  for (fw::Cookie& c : cookies) {
    if (!c.domain) continue;  // a cookie without a domain is never deleted
    std::string_view d = *c.domain;
    if (d.starts_with('.')) d.remove_prefix(1);
    // The view d points into the cookie, so it must not be used after this move.
    if (cookie_of(d, wanted)) doomed.push_back(std::move(c));
  }
  return doomed;
}

// Works in two steps: list the store's cookies, then delete those that cookies_of_host picks. The
// label and host are copied into the callback, so deletion goes to the same view even if another
// tab becomes active meanwhile.
void browser_forget(fw::App app, std::string_view project, std::string_view host,
                    fw::Responder respond) {
  auto label = active_view(app, project);
  // Without an open view there is nothing to delete, which is answered as a count of 0 and not as
  // an error.
  if (!label) return respond.resolve(0);
  app.child_view_cookies(
      *label, std::nullopt, cookie_deadline(),
      [weak = app.weak(), label = *label, host = std::string(host),
       respond](fw::Result<std::vector<fw::Cookie>> cookies) {
        if (!cookies) return respond.reject(std::move(cookies.error().text));
        std::vector<fw::Cookie> doomed = cookies_of_host(std::move(*cookies), host);
        if (doomed.empty()) return respond.resolve(0);
        // The application is held weakly during the wait, so it can have ended between the two
        // steps.
        auto live = weak.lock();
        if (!live) return respond.reject("The application has ended.");
        live->child_view_delete_cookies(label, std::move(doomed), cookie_deadline(),
                                        [respond](fw::Result<std::size_t> deleted) {
                                          if (deleted)
                                            respond.resolve(*deleted);
                                          else
                                            respond.reject(std::move(deleted.error().text));
                                        });
      });
}

// --- The dispatcher's entries --------------------------------------------------------

namespace command {

namespace {

// On failure the call has already been answered, so the caller must return at once and not respond
// again.
template <typename T>
bool check(fw::Invoke& call, const fw::Result<T>& value) {
  if (value) return true;
  call.respond.reject(value.error().text);
  return false;
}

// The four rectangle numbers, in the order x, y, w, h.
bool rect(fw::Invoke& call, fw::Rect& out) {
  // Each number is checked before the next is read, so if x and h are both bad, only the error for
  // x is sent.
  auto x = fw::args::number(call, "x");
  if (!check(call, x)) return false;
  auto y = fw::args::number(call, "y");
  if (!check(call, y)) return false;
  auto w = fw::args::number(call, "w");
  if (!check(call, w)) return false;
  auto h = fw::args::number(call, "h");
  if (!check(call, h)) return false;
  // Written only once all four are good; a failure leaves the caller's rectangle untouched.
  out = fw::Rect{*x, *y, *w, *h};
  return true;
}

void answer(fw::Invoke& call, const fw::Result<json>& result) {
  if (result)
    call.respond.resolve(*result);
  else
    call.respond.reject(result.error().text);
}

// Success without a value is answered with null.
void answer(fw::Invoke& call, const fw::Result<void>& result) {
  if (result)
    call.respond.resolve(nullptr);
  else
    call.respond.reject(result.error().text);
}

}  // namespace

// All arguments are read before browser_show runs, so a bad rectangle cannot leave a new tab
// behind.
void show(fw::App app, fw::Invoke& call) {
  ShowRequest r;
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  auto tab = fw::args::optional_whole(call, "tab");
  if (!check(call, tab)) return;
  auto new_tab = fw::args::optional_boolean(call, "newTab");
  if (!check(call, new_tab)) return;
  auto url = fw::args::optional_text(call, "url");
  if (!check(call, url)) return;
  if (!rect(call, r.rect)) return;
  r.project = std::move(*project);
  r.tab = *tab;
  // A missing newTab counts as false.
  r.new_tab = new_tab->value_or(false);
  r.url = std::move(*url);
  answer(call, browser_show(app, r));
}

void hide(fw::App app, fw::Invoke& call) {
  browser_hide(app);
  call.respond.resolve(nullptr);
}

void bounds(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  fw::Rect r;
  if (!rect(call, r)) return;
  answer(call, browser_bounds(app, *project, r));
}

void tabs(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  call.respond.resolve(browser_tabs(app, *project));
}

void close_tab(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  // The number is required here, unlike in show, where it may be left out.
  auto tab = fw::args::whole(call, "tab");
  if (!check(call, tab)) return;
  call.respond.resolve(browser_close_tab(app, *project, *tab));
}

void go(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  auto to = fw::args::text(call, "to");
  if (!check(call, to)) return;
  answer(call, browser_go(app, *project, *to));
}

void cookies(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  auto url = fw::args::text(call, "url");
  if (!check(call, url)) return;
  // The responder is passed by value, and the answer may come after this function has returned.
  browser_cookies(app, *project, *url, call.respond);
}

void forget(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  auto host = fw::args::text(call, "host");
  if (!check(call, host)) return;
  browser_forget(app, *project, *host, call.respond);
}

void snapshot(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  browser_snapshot(app, *project, call.respond);
}

}  // namespace command

}  // namespace tavo::browser
