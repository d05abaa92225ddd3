#pragma once
// The browser registry: every project's tabs and every tab's page record.
//
// A project is named by an identifier that the office page chooses; the shell
// only hashes it. Its key (64-bit FNV-1a in lowercase hexadecimal) names its
// tab views, "pv-" + key + "-" + tab number, and its 16-byte store identifier
// names the data store that all of its tabs share. Tab numbers are issued per
// project from 1 and never reused while the program runs.
//
// `Browsers` is one lock over two maps. It is held only for map reads and
// writes, never across a request to the framework: every operation here
// copies what it needs out, unlocks, and only then touches a view.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/gtk/app/app.hpp"

namespace tavo::browser {

// The page record of one tab view.
struct Page {
  std::string url;    // the initial URL, then that of each navigation as it starts
  std::string title;  // the last title the page reported; empty until then
  bool loading = false;
  // The view's web process ended and the view shows a page that says so;
  // the record keeps the page's address and title until the tab is loaded
  // again (`take_ended`).
  bool ended = false;
};

// One project's tabs.
struct Tabs {
  std::vector<std::uint32_t> order;     // open tabs, left to right, no duplicates
  std::optional<std::uint32_t> active;  // the tab the office page sees
  std::uint32_t issued = 0;             // the last number handed out
};

// Managed state: registered empty at start-up, alive for the whole process.
struct Browsers {
  std::mutex mutex;
  std::map<std::string, Page> pages;     // by view label
  std::map<std::string, Tabs> projects;  // by project key; entries are never removed
};

// Applies `update` to the record under its lock and returns its result.
template <typename F>
auto with(Browsers& browsers, F&& update) {
  std::lock_guard lock(browsers.mutex);
  return std::forward<F>(update)(browsers);
}
template <typename F>
auto with(fw::App app, F&& update) {
  return with(app.state<Browsers>(), std::forward<F>(update));
}

inline constexpr std::uint64_t kFnvBasis = 0xCBF29CE484222325ull;
inline constexpr std::uint64_t kFnvStoreBasis = 0xCBF29CE484227DC8ull;
inline constexpr std::string_view kViewPrefix = "pv-";

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis = kFnvBasis) noexcept;
std::string project_key(std::string_view project);
fw::StoreId store_id(std::string_view project) noexcept;
std::string view_label(std::string_view key, std::uint32_t tab);
// Whether a label names a browser view (and so may be hidden, shown, moved
// or closed by the browser code).
bool is_browser_view(std::string_view label) noexcept;

// Issues the project's next tab number, places it right of `anchor` when the
// anchor is open (at the end otherwise) and makes it active.
std::uint32_t new_tab(std::map<std::string, Tabs>& projects, const std::string& key,
                      std::optional<std::uint32_t> anchor);

// Removes a closed tab's page record and its number from the order; when it
// was active, its right neighbour (or else the new last tab) becomes active.
// The result is the project's active tab afterwards, or none when the tab was
// not open (the active tab then stays as it was).
std::optional<std::uint32_t> drop_tab(Browsers& browsers, const std::string& key,
                                      std::uint32_t tab);

// The label of the project's active tab as the registry knows it, without
// asking the framework whether its view exists (any thread).
std::optional<std::string> active_label(fw::App app, std::string_view project);
// The label of the view of the project's active tab, when that view exists
// (main thread).
std::optional<std::string> active_view(fw::App app, std::string_view project);

// When the tab's page had ended, marks it live again and gives the address
// to load it from; none when it had not (or the tab has no record).
std::optional<std::string> take_ended(fw::App app, std::string_view label);

// Hides every browser view except `keep`; the office view and pop-ups are
// never touched.
void hide_all_but(fw::App app, std::string_view keep);

// Records tab n's page and lays its new view over the main window at `rect`
// (main thread). Fails with "The office window is gone." without a main window,
// or with the framework's text when the view cannot be added.
fw::Result<void> open_tab(fw::App app, std::string_view project, std::uint32_t n,
                          std::string_view url, fw::Rect rect);

// Whether a project's new tab shares the web process of one of the project's
// open tabs. A tab with a process of its own costs about 36 MiB, a shared one
// about 6 MiB (bench/browser). Tabs of one project share their data store
// anyway, so a process of their own would guard no cookie or storage of
// theirs from the others; what sharing gives up is that one hung or crashed
// page stalls its project's other tabs. Projects never share a process: their
// stores differ.
inline constexpr bool kShareProjectProcess = true;

inline constexpr const char* kOfficeGone = "The office window is gone.";

}  // namespace tavo::browser
