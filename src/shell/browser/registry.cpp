/*
 * Keeps the tab state of each project and turns it into child views of the main window. Project
 * names are hashed into keys, keys and tab numbers form view labels, and those labels index the
 * page records that load, title and process-end handlers update later. A tab gets its number from
 * `new_tab` first, and `open_tab` then writes its record and builds the view. The lock behind
 * `with` is not recursive, so an update passed to it must not call anything that uses `with`
 * again.
 */
#include "shell/browser/registry.hpp"

#include <algorithm>
#include <charconv>

#include "shell/browser/links.hpp"
#include "shell/browser/stopped.hpp"
#include "shell/buttons.hpp"
#include "url/address.hpp"

namespace tavo::browser {

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) noexcept {
  std::uint64_t h = basis;
  // Reading bytes as unsigned stops sign extension: 0xE9 must enter the hash as 0xE9, not as
  // 0xFFFFFFFFFFFFFFE9. The product wraps modulo 2^64, as the hash requires.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string project_key(std::string_view project) {
  char buf[16];
  // No leading zeros are written, so a hash of 0xA1 gives "a1" and keys vary in length. There is
  // no terminator either; `end` alone marks the length.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fnv1a(project), 16);
  (void)ec;  // sixteen digits always fit
  return std::string(buf, end);
}

// Hashes the name twice from different bases to fill 16 bytes, each half with its highest byte
// first. The same name must keep giving the same bytes, or a project would lose sight of its
// stored data.
fw::StoreId store_id(std::string_view project) noexcept {
  fw::StoreId id{};
  std::uint64_t halves[2] = {fnv1a(project, kFnvBasis), fnv1a(project, kFnvStoreBasis)};
  for (int half = 0; half < 2; ++half)
    for (int i = 0; i < 8; ++i)
      id[half * 8 + i] = static_cast<std::uint8_t>(halves[half] >> (56 - 8 * i));
  return id;
}

// The key is hexadecimal and holds no dash, so `anchor_of` can recover the tab number after the
// last one: "pv-a1-3" gives 3.
std::string view_label(std::string_view key, std::uint32_t tab) {
  std::string label(kViewPrefix);
  label += key;
  label += '-';
  label += std::to_string(tab);
  return label;
}

bool is_browser_view(std::string_view label) noexcept {
  return label.size() > 2 && label.starts_with(kViewPrefix);
}

// Works on the map directly, so the caller holds the lock. With order 1, 2, 3, three numbers
// issued and anchor 1, the new tab is 4 and the order becomes 1, 4, 2, 3.
std::uint32_t new_tab(std::map<std::string, Tabs>& projects, const std::string& key,
                      std::optional<std::uint32_t> anchor) {
  // Creates the entry on a project's first tab, with `issued` at 0, so numbering starts at 1.
  Tabs& tabs = projects[key];
  std::uint32_t n = ++tabs.issued;
  auto at = anchor ? std::find(tabs.order.begin(), tabs.order.end(), *anchor) : tabs.order.end();
  if (at == tabs.order.end())
    tabs.order.push_back(n);
  else
    tabs.order.insert(at + 1, n);
  tabs.active = n;
  return n;
}

std::optional<std::uint32_t> drop_tab(Browsers& browsers, const std::string& key,
                                      std::uint32_t tab) {
  // Goes before the early returns, so the record is removed even when the project or tab is
  // unknown.
  browsers.pages.erase(view_label(key, tab));
  auto it = browsers.projects.find(key);
  if (it == browsers.projects.end()) return std::nullopt;
  Tabs& tabs = it->second;
  auto at = std::find(tabs.order.begin(), tabs.order.end(), tab);
  if (at == tabs.order.end()) return std::nullopt;
  // `erase` returns the position of the right neighbour. Closing active tab 4 in 1, 4, 2 activates
  // 2; closing active tab 2 in 1, 2 finds the end and falls back to 1.
  auto next = tabs.order.erase(at);
  if (tabs.active == tab) {
    if (next != tabs.order.end())
      tabs.active = *next;
    else if (!tabs.order.empty())
      tabs.active = tabs.order.back();
    else
      tabs.active.reset();
  }
  return tabs.active;
}

std::optional<std::string> active_label(fw::App app, std::string_view project) {
  std::string key = project_key(project);
  auto active = with(app, [&](Browsers& b) -> std::optional<std::uint32_t> {
    auto it = b.projects.find(key);
    return it == b.projects.end() ? std::nullopt : it->second.active;
  });
  if (!active) return std::nullopt;
  return view_label(key, *active);
}

std::optional<std::string> active_view(fw::App app, std::string_view project) {
  auto label = active_label(app, project);
  if (!label || !app.has_child_view(*label)) return std::nullopt;
  return label;
}

// Test and reset happen under one lock, so of two callers only the first gets the address and the
// page is not loaded twice.
std::optional<std::string> take_ended(fw::App app, std::string_view label) {
  return with(app, [&](Browsers& b) -> std::optional<std::string> {
    auto it = b.pages.find(std::string(label));
    if (it == b.pages.end() || !it->second.ended) return std::nullopt;
    it->second.ended = false;
    return it->second.url;
  });
}

void hide_all_but(fw::App app, std::string_view keep) {
  for (const std::string& label : app.webview_labels())
    if (is_browser_view(label) && label != keep) (void)app.hide_child_view(label);
}

namespace {

// The page-load and title handlers: each notification is one update of the
// label's page record, if it still has one.
void on_load(fw::App app, std::string_view label, fw::PageLoad event, std::string_view url) {
  with(app, [&](Browsers& b) {
    auto it = b.pages.find(std::string(label));
    // While the page has ended, the view's loads are the page that says so.
    if (it == b.pages.end() || it->second.ended) return;
    it->second.url = std::string(url);
    // A page that moved in place is as loaded as it was.
    if (event != fw::PageLoad::moved) it->second.loading = event == fw::PageLoad::started;
  });
}

// Titles are ignored once the page has ended, so the stopped page cannot replace the title kept in
// the record.
void on_title(fw::App app, std::string_view label, std::string_view title) {
  with(app, [&](Browsers& b) {
    auto it = b.pages.find(std::string(label));
    if (it != b.pages.end() && !it->second.ended) it->second.title = std::string(title);
  });
}

// Another open tab of the project whose web process the new view may share.
std::optional<std::string> process_partner(fw::App app, const std::string& key, std::uint32_t n) {
  auto order = with(app, [&](Browsers& b) {
    auto it = b.projects.find(key);
    return it == b.projects.end() ? std::vector<std::uint32_t>{} : it->second.order;
  });
  // The order is a copy, so the framework is asked without the lock held. The new tab is skipped
  // because `new_tab` has already listed it; the leftmost other tab with a view wins.
  for (std::uint32_t tab : order) {
    if (tab == n) continue;
    std::string label = view_label(key, tab);
    if (app.has_child_view(label)) return label;
  }
  return std::nullopt;
}

// The child view of one tab, with every handler in place before it exists.
fw::ChildViewOptions build(fw::App app, std::string_view project, const std::string& key,
                           std::uint32_t n, std::string_view url, fw::Rect rect) {
  fw::ChildViewOptions o;
  o.label = view_label(key, n);
  o.window = "main";
  o.url = std::string(url);
  o.store = store_id(project);
  if (kShareProjectProcess) o.related = process_partner(app, key, n);
  o.script = std::string(kLinkTargetScript);
  o.rect = rect;
  o.navigation = [](std::string_view target) {
    auto parsed = url::Url::parse(target);
    return parsed && web(*parsed);
  };
  // The handlers hold the application weakly and do nothing once it is gone.
  o.on_load = [weak = app.weak()](std::string_view label, fw::PageLoad event, std::string_view u) {
    if (auto live = weak.lock()) on_load(*live, label, event, u);
  };
  o.on_title = [weak = app.weak()](std::string_view label, std::string_view title) {
    if (auto live = weak.lock()) on_title(*live, label, title);
  };
  o.new_window = new_window_handler(app, std::string(project), o.label);
  o.on_process_ended = [weak = app.weak()](std::string_view label, fw::ProcessEnd why) {
    if (auto live = weak.lock()) tab_ended(*live, label, why);
  };
  return o;
}

}  // namespace

fw::Result<void> open_tab(fw::App app, std::string_view project, std::uint32_t n,
                          std::string_view url, fw::Rect rect) {
  std::string key = project_key(project);
  std::string label = view_label(key, n);
  // Must precede the view: `on_load`, `on_title` and `tab_ended` ignore labels without a record.
  with(app, [&](Browsers& b) { b.pages[label] = Page{std::string(url), "", false}; });
  if (!app.has_window("main")) return fw::fail(kOfficeGone);
  hide_all_but(app, label);
  if (auto added = app.add_child_view(build(app, project, key, n, url, rect)); !added) return added;
  // The new view lies over the window; its buttons go back to their inset.
  buttons::place(app, "main");
  return {};
}

}  // namespace tavo::browser
