#pragma once
// Browser views: child web views laid over a window's content, each with the
// website data store it is given, and the pop-up windows their pages open.
//
// A child view lives in the overlay of a top-level window, above the window's
// own web view, at a rectangle in logical units whose origin is the top-left
// corner of the window's content. Outside that rectangle the window's own view
// gets every click, scroll and key as if no child existed. Child views are not
// windows: they have labels of their own, and the window operations of the
// application handle do not see them. The framework owns them; the shell
// addresses them by label.
//
// Data stores are named by 16 bytes. Each names one persistent network session
// whose data and cache live under the application's data directory, in a
// directory named by the bytes' 32 hexadecimal digits; its cookies are kept in
// an SQLite file there, so they survive restarts. Stores are made on first use
// and live for the whole process; views of different stores never share
// cookies.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/error.hpp"
#include "framework/gtk/web/view_faults.hpp"

namespace tavo::fw {

// A rectangle in logical units.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

using StoreId = std::array<std::uint8_t, 16>;

// How a view's page changed: a load started or finished, or the address moved
// within the page (a fragment, the history API) or to a redirect's target.
enum class PageLoad { started, finished, moved };

// A page's request for a new window, once its window features are known.
struct WindowRequest {
  std::string url;
  // The size the page asked for; none when it gave none (a link with a
  // target, window.open without width and height). The platform reports an
  // absent width or height as 200, so an explicit 200 x 200 reads as none.
  std::optional<Rect> geometry;
};

// What a pop-up window gets: a label ("popup-N"), a first title, and the
// navigation filter of its view. Its title follows the page's title, and it
// closes when its page's web process ends, for it has nothing left to show.
struct PopupOptions {
  std::string label;
  std::string title;
  std::function<bool(std::string_view url)> navigation;
};

// The new-window handler of a child view, in two steps because the platform
// gives a request's URL first and its window features only later.
struct NewWindowHandler {
  // Called when the request arrives; false opens nothing at all.
  std::function<bool(std::string_view url)> accept;
  // Called once the features are known. A pop-up's options make the
  // framework open the request in a pop-up window; none drops the request,
  // which the handler has then dealt with in its own way (or refused).
  std::function<std::optional<PopupOptions>(const WindowRequest&)> open;
};

struct ChildViewOptions {
  std::string label;
  std::string window = "main";  // the window whose content the view covers
  std::string url;              // an absolute URL, loaded as an external one
  StoreId store{};
  // Another child view whose web process the new view shares (tabs of one
  // project); none gives the view a process of its own: the one that waits
  // for its store (App::warm_store), or else a new one. A related view must
  // have the same store.
  std::optional<std::string> related;
  // Runs in the top frame of every document, before the page's own scripts.
  std::string script;
  Rect rect;
  // Decides every navigation of the view; none allows all.
  std::function<bool(std::string_view url)> navigation;
  std::function<void(std::string_view label, PageLoad, std::string_view url)> on_load;
  std::function<void(std::string_view label, std::string_view title)> on_title;
  NewWindowHandler new_window;  // without `accept`, new windows open nothing
  // The view's web process ended (never reported while the application
  // quits). Views that share a process each hear of it.
  std::function<void(std::string_view label, ProcessEnd)> on_process_ended;
};

enum class SameSite { none, lax, strict };

// One cookie as the store keeps it.
struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;  // as stored, a leading "." included
  std::optional<std::string> path;
  bool secure = false;
  bool http_only = false;
  std::optional<SameSite> same_site;
  std::optional<std::int64_t> expires;  // whole seconds since 1970; none for a session cookie
};

// The completions of the asynchronous view operations; each is called exactly
// once, on the main thread: with the web engine's answer, with the deadline's
// text when its time passes first, or with "The web view is gone." when the
// view closes first. Whichever comes first cancels the operation, and the
// engine's late answer is dropped.
using CookiesDone = std::move_only_function<void(Result<std::vector<Cookie>>)>;
using DeleteDone = std::move_only_function<void(Result<std::size_t> deleted)>;
using SnapshotDone = std::move_only_function<void(Result<std::string>)>;

// How long an asynchronous view operation may wait for the web engine, and
// the error text its completion receives when that time passes first.
struct Deadline {
  std::chrono::milliseconds limit;
  std::string late;
};

// The 32 lowercase hexadecimal digits that name a store's directory.
std::string store_hex(const StoreId& id);

}  // namespace tavo::fw
