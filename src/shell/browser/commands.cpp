#include "shell/browser/commands.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "shell/browser/address.hpp"
#include "shell/browser/snapshot.hpp"
#include "url/utf8.hpp"

namespace tavo::browser {

using nlohmann::json;

namespace {

// The cookie store answers on the main thread; a task waits this long at most,
// so that a store that never answers cannot hold a worker for ever.
constexpr auto kCookieWait = std::chrono::seconds(30);

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string strip_dots(std::string_view s) {
  while (s.starts_with('.')) s.remove_prefix(1);
  return std::string(s);
}

std::string ascii_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), lower);
  return s;
}

bool ends_with_label(std::string_view text, std::string_view suffix) {
  return text.size() > suffix.size() && text.ends_with(suffix) &&
         text[text.size() - suffix.size() - 1] == '.';
}

json or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// The label of the project's active view, found on the main thread.
fw::Result<std::optional<std::string>> active_from_task(fw::App app, std::string_view project) {
  std::string p(project);
  return app.post_wait([app, p] { return active_view(app, p); });
}

// Every cookie of the view's store (or those for `url`), from a task.
fw::Result<std::vector<fw::Cookie>> cookies_from_task(fw::App app, const std::string& label,
                                                      std::optional<std::string> url) {
  auto channel = fw::make_channel<fw::Result<std::vector<fw::Cookie>>>();
  app.post([app, label, url = std::move(url), channel] {
    app.child_view_cookies(label, url, [channel](fw::Result<std::vector<fw::Cookie>> got) {
      channel->send(std::move(got));
      channel->close();
    });
  });
  auto got = app.runtime().recv_for(channel, kCookieWait);
  channel->close();
  if (!got) return fw::fail(kCookiesSilent);
  return std::move(*got);
}

}  // namespace

std::uint32_t choose_tab(std::map<std::string, Tabs>& projects, const std::string& key,
                         std::optional<std::uint32_t> tab, bool new_tab_wanted) {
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
    return new_tab(projects, key, std::nullopt);
  }
  if (it != projects.end() && it->second.active) return *it->second.active;
  return new_tab(projects, key, std::nullopt);
}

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
  for (std::uint32_t tab : it->second.order) {
    auto page = browsers.pages.find(view_label(key, tab));
    Page none;
    const Page& p = page == browsers.pages.end() ? none : page->second;
    reply["tabs"].push_back(
        {{"tab", tab}, {"url", p.url}, {"title", p.title}, {"loading", p.loading}});
  }
  return reply;
}

bool cookie_of(std::string_view domain, std::string_view host) {
  std::string d = ascii_lower(strip_dots(domain));
  if (d.empty()) return false;
  return d == host || ends_with_label(d, host) || ends_with_label(host, d);
}

std::string normalise_host(std::string_view host) {
  // White space first (it may be Unicode), then the dots, then the case.
  return ascii_lower(strip_dots(url::utf8::trim_white_space(host)));
}

json cookie_json(const fw::Cookie& c) {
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
  std::uint32_t n =
      with(app, [&](Browsers& b) { return choose_tab(b.projects, key, r.tab, r.new_tab); });
  std::string label = view_label(key, n);
  fw::Rect rect = at_least_one(r.rect);

  if (!app.has_child_view(label)) {
    std::string url = target ? std::string(target->href()) : std::string("about:blank");
    if (auto opened = open_tab(app, r.project, n, url, rect); !opened)
      return std::unexpected(opened.error());
    return json{{"made", true}, {"tab", n}};
  }
  hide_all_but(app, label);
  if (auto placed = app.place_child_view(label, rect); !placed)
    return std::unexpected(placed.error());
  if (auto shown = app.show_child_view(label); !shown) return std::unexpected(shown.error());
  // A tab whose page had ended comes back where it was, unless it is sent
  // elsewhere anyway.
  std::optional<std::string> again = take_ended(app, label);
  std::optional<std::string> load = target ? std::string(target->href()) : again;
  if (load) {
    if (auto loaded = app.child_view_load(label, *load); !loaded)
      return std::unexpected(loaded.error());
  }
  return json{{"made", false}, {"tab", n}};
}

void browser_hide(fw::App app) { hide_all_but(app, ""); }

fw::Result<void> browser_bounds(fw::App app, std::string_view project, fw::Rect rect) {
  auto label = active_view(app, project);
  if (!label) return {};
  return app.place_child_view(*label, at_least_one(rect));
}

json browser_tabs(fw::App app, std::string_view project) {
  std::string key = project_key(project);
  return with(app, [&](Browsers& b) { return tabs_json(b, key); });
}

json browser_close_tab(fw::App app, std::string_view project, std::uint32_t tab) {
  std::string key = project_key(project);
  std::string label = view_label(key, tab);
  if (app.has_child_view(label)) (void)app.close_child_view(label);
  auto active = with(app, [&](Browsers& b) { return drop_tab(b, key, tab); });
  return json{{"active", active ? json(*active) : json(nullptr)}};
}

fw::Result<void> browser_go(fw::App app, std::string_view project, std::string_view to) {
  auto label = active_view(app, project);
  if (!label) return fw::fail(kNotOpen);
  const bool step = to == "back" || to == "forward" || to == "stop" || to == "reload";
  std::optional<url::Url> target;
  if (!step) {
    target = address(to);
    if (!target) return fw::fail(kNotAddress);
  }
  // A tab whose page had ended has no page to step in: any of these loads
  // its page again, and an address goes where it says.
  if (auto again = take_ended(app, *label))
    return app.child_view_load(*label, target ? std::string(target->href()) : *again);
  if (to == "back") return app.child_view_eval(*label, "history.back()");
  if (to == "forward") return app.child_view_eval(*label, "history.forward()");
  if (to == "stop") return app.child_view_eval(*label, "window.stop()");
  if (to == "reload") return app.child_view_reload(*label);
  return app.child_view_load(*label, target->href());
}

fw::Result<json> browser_cookies(fw::App app, std::string_view project, std::string_view url) {
  auto label = active_from_task(app, project);
  if (!label) return std::unexpected(label.error());
  if (!*label) return fw::fail(kNotOpen);
  auto target = address(url);
  if (!target) return fw::fail(kNotAddress);
  auto cookies = cookies_from_task(app, **label, std::string(target->href()));
  if (!cookies) return std::unexpected(cookies.error());
  json reply = json::array();
  for (const fw::Cookie& c : *cookies) reply.push_back(cookie_json(c));
  return reply;
}

fw::Result<std::uint64_t> browser_forget(fw::App app, std::string_view project,
                                         std::string_view host) {
  auto label = active_from_task(app, project);
  if (!label) return std::unexpected(label.error());
  if (!*label) return 0;
  std::string wanted = normalise_host(host);
  auto cookies = cookies_from_task(app, **label, std::nullopt);
  if (!cookies) return std::unexpected(cookies.error());
  std::vector<fw::Cookie> doomed;
  for (fw::Cookie& c : *cookies) {
    if (!c.domain) continue;  // a cookie without a domain is never deleted
    std::string_view d = *c.domain;
    if (d.starts_with('.')) d.remove_prefix(1);
    if (cookie_of(d, wanted)) doomed.push_back(std::move(c));
  }
  if (doomed.empty()) return 0;
  auto channel = fw::make_channel<std::size_t>();
  app.post([app, l = **label, doomed = std::move(doomed), channel]() mutable {
    app.child_view_delete_cookies(l, std::move(doomed), [channel](std::size_t deleted) {
      channel->send(deleted);
      channel->close();
    });
  });
  auto deleted = app.runtime().recv_for(channel, kCookieWait);
  channel->close();
  if (!deleted) return fw::fail(kCookiesSilent);
  return *deleted;
}

// --- The dispatcher's entries --------------------------------------------------------

namespace command {

namespace {

template <typename T>
bool check(fw::Invoke& call, const fw::Result<T>& value) {
  if (value) return true;
  call.respond.reject(value.error().text);
  return false;
}

// The four rectangle numbers, in the order x, y, w, h.
bool rect(fw::Invoke& call, fw::Rect& out) {
  auto x = fw::args::number(call, "x");
  if (!check(call, x)) return false;
  auto y = fw::args::number(call, "y");
  if (!check(call, y)) return false;
  auto w = fw::args::number(call, "w");
  if (!check(call, w)) return false;
  auto h = fw::args::number(call, "h");
  if (!check(call, h)) return false;
  out = fw::Rect{*x, *y, *w, *h};
  return true;
}

void answer(fw::Invoke& call, const fw::Result<json>& result) {
  if (result)
    call.respond.resolve(*result);
  else
    call.respond.reject(result.error().text);
}

void answer(fw::Invoke& call, const fw::Result<void>& result) {
  if (result)
    call.respond.resolve(nullptr);
  else
    call.respond.reject(result.error().text);
}

}  // namespace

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
  answer(call, browser_cookies(app, *project, *url));
}

void forget(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  auto host = fw::args::text(call, "host");
  if (!check(call, host)) return;
  auto deleted = browser_forget(app, *project, *host);
  if (deleted)
    call.respond.resolve(*deleted);
  else
    call.respond.reject(deleted.error().text);
}

void snapshot(fw::App app, fw::Invoke& call) {
  auto project = fw::args::text(call, "project");
  if (!check(call, project)) return;
  auto picture = browser_snapshot(app, *project);
  if (picture)
    call.respond.resolve(*picture);
  else
    call.respond.reject(picture.error().text);
}

}  // namespace command

}  // namespace tavo::browser
