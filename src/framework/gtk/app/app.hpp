#pragma once
// The application framework: the builder that assembles the application, and
// the handle through which every part of the shell reaches windows, web views,
// managed state, paths, the runtime and the event loop.
//
// Windows and web views are owned by the framework and addressed by label. The
// main window and its web view share the label "main". Calls that touch a
// window or a web view run on the main thread; those documented as "any
// thread" post themselves there.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/core/error.hpp"
#include "framework/core/ipc/ipc.hpp"
#include "framework/core/runtime.hpp"
#include "framework/core/state.hpp"
#include "framework/core/update/updater.hpp"
#include "framework/gtk/menu/menu_model.hpp"
#include "framework/gtk/web/browser_view.hpp"
#include "framework/gtk/web/view_faults.hpp"

namespace tavo::fw {

// What the configuration record tells the framework about the application.
struct Context {
  std::string product_name;
  std::string version;     // must be a semantic version
  std::string identifier;  // reverse-DNS; also the D-Bus application id
  // The built-in front-end assets, the folder the record names ("../splash"):
  // the asset scheme serves the folder of that name among those built in.
  std::string frontend_dist;
  // The icon every window carries, as the record names it
  // ("icons/32x32.png"): it must be the one built in.
  std::string window_icon;
  // The program's file name in the application folder: a
  // restart runs it, and it is the name that the desktop knows the windows by
  // (their window class), which the desktop entry's StartupWMClass names.
  std::string program;
  // What the About dialog says of the program: one sentence, its home page
  // and its licence (an SPDX identifier, or a reference to a licence text).
  std::string description;
  std::string homepage;
  std::string license;
};

// The scheme and host under which the built-in assets are served.
inline constexpr std::string_view kAssetScheme = "tavo";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "tavo://localhost";

enum class WindowEvent {
  resized,
  moved,
  focus_gained,
  focus_lost,
  scale_factor_changed,
  theme_changed,
  close_requested,
  destroyed,
};

enum class RunEvent {
  ready,  // the event loop has started and the set-up hook has run
  exit,   // the final exit event: the loop has ended
};

// Decides a top-level navigation of a web view: true lets it happen. Called
// on the main thread with the requested URL's full text.
using NavigationHandler = std::function<bool(std::string_view url)>;

struct WindowOptions {
  std::string label;
  std::string url;  // an asset path such as "index.html", or an absolute URL
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  // Content under the title bar, whose title is never drawn. The window
  // buttons and the menu button float over the page's top corners, above
  // every child view; the page learns the room they take from the custom
  // properties --tavo-titlebar-left, --tavo-titlebar-right and
  // --tavo-titlebar-height (lengths in px) and --tavo-window-buttons-side,
  // and from the class tavo-window-buttons-left or -right, all on its root
  // element. An element with the attribute data-tavo-drag-region moves the
  // window when dragged and maximises it (or restores it) when
  // double-clicked; buttons, fields and links inside it keep their clicks, and
  // data-tavo-drag-region="false" takes an element out of the region. The
  // region moves the window through the command bridge (`ipc`), with the
  // permissions of its window commands.
  bool overlay_title_bar = false;
  // The colour of the window and its web view from the first frame and between
  // pages (a CSS colour); empty leaves the toolkit's own.
  std::string background;
  // The toolkit's dark variant, for the menus, drop-downs and dialogs of a
  // page that is dark itself.
  bool dark_theme = false;
  NavigationHandler navigation_handler;  // none: every navigation is allowed
  bool ipc = false;                      // inject the command bridge into the view's top frame

  // The view's web process ended (never reported while the application
  // quits). Main thread.
  std::function<void(ProcessEnd)> on_process_ended;
  // A top-level load of the view failed, or got no answer (nothing of the
  // page arrived) within `answer_limit`, which is then stopped. With this
  // handler the platform's own error page is never shown: the view keeps the
  // page it had. A load replaced by another, and one the navigation handler
  // refused, is no failure. Main thread.
  std::function<void(const LoadFailure&)> on_load_failed;
  std::chrono::milliseconds answer_limit{0};  // zero: no limit
  // Shows `url` as a splash: in a web view of its own, laid over the window's
  // web view, which meanwhile waits on about:blank. The first `navigate` of
  // the window then loads in a view that has committed no other site, so it
  // needs no second web process; the splash goes once that page has loaded.
  // Until then the splash is the window's page for `eval` and the focus.
  bool splash_layer = false;
  // A built-in page shown in the view (a document of the asset origin, which
  // only the application itself loads there) asks the application for
  // `action`, such as "retry", through
  // `webkit.messageHandlers.tavoPage.postMessage(action)`. Whatever else
  // posts there (another document, an action that is not a string) is not
  // heard. Main thread.
  std::function<void(std::string_view action)> on_page_action;
  // The page's context menu offers the edit commands that apply and, on a
  // link, "Copy Link Address"; with this handler also "Open Link in
  // Browser", which hands the link (a web or mail address) to it. Main
  // thread.
  std::function<void(std::string_view url)> open_link_outside;
  // The web inspector, and its "Inspect Element" in the context menu.
  bool developer_tools = false;
};

struct AppCore;  // the framework's private state
class App;

// A handle that does not keep the application alive. Whatever is stored
// (a handler, a hook's state, a record's callback) or posted (to the main
// thread, to the runtime, to a process's reader) holds one of these and locks
// it when it runs: an application that has ended, whose event loop is over or
// whose core has gone, is not reached, and the work does nothing. So nothing
// that the core owns holds the core, and no cycle keeps it past its loop.
class WeakApp {
 public:
  WeakApp() = default;
  // The application while its event loop has not ended; nullopt after.
  std::optional<App> lock() const;

 private:
  friend class App;
  explicit WeakApp(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}
  std::weak_ptr<AppCore> core_;
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // The handle to store or to capture in work that runs later.
  WeakApp weak() const { return WeakApp(core_); }

  // --- any thread ---------------------------------------------------------
  template <typename T>
  T& state() const {
    return registry().get<T>();
  }
  Runtime& runtime() const;
  const Context& context() const;
  bool on_main_thread() const;

  // Queues work for the main thread. Work posted from the main thread runs
  // later, after the current handler returns, in the order it was posted.
  // Work that the loop will not run (posted after the application ended, or
  // still waiting when it ends) is dropped without running.
  void post(std::function<void()> fn) const;
  // Queues work for the main thread to run once `delay` has passed, on a
  // timer of the event loop: no thread waits for it.
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) const;

  // Runs `fn` on the main thread and waits for its result. Never call it from
  // the main thread: that would wait for itself, so it refuses instead.
  template <typename F>
  auto post_wait(F fn) const -> Result<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if (on_main_thread()) return fail("post_wait may not be called from the main thread.");
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)]() mutable {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    });
    // A closure that never runs (the loop ended first, or `fn` threw) is
    // destroyed with its promise unkept.
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::future_error&) {
      return fail("The application ended before the main thread could do this.");
    }
  }

  // Evaluates a script in a web view's top frame; nothing happens when the
  // view does not exist. Errors of the evaluation are dropped.
  void eval(std::string label, std::string script) const;

  // Navigates a web view to an absolute URL; errors are dropped.
  void navigate(std::string label, std::string url) const;

  // Ends the event loop the way closing the main window does.
  void quit() const;

  // Ends the application the way `quit` does (the windows' state saved, the
  // final exit event, the loop ended, this process's children ended and
  // collected) and then starts the application's executable from the folder
  // it was installed in, in this process's place: after an update has been
  // installed there, that is the new version. Fails at once, and changes
  // nothing, when that program is missing or cannot be run by this user.
  // Should the start still fail once the loop has ended, `run` says so on
  // standard error and returns 1.
  Result<void> restart() const;

  // Paths.
  std::optional<std::filesystem::path> data_dir() const;
  Result<std::filesystem::path> resource_dir() const;
  std::optional<std::filesystem::path> home_dir() const;

  // --- main thread only ---------------------------------------------------
  Result<void> create_window(const WindowOptions& options) const;
  bool has_window(std::string_view label) const;
  bool has_webview(std::string_view label) const;
  Result<void> unminimize(std::string_view window_label) const;
  Result<void> set_focus(std::string_view window_label) const;
  Result<void> reload(std::string_view webview_label) const;

  AppCore& core() const { return *core_; }

  // --- browser views ---
  // Child web views over a window's content and the pop-ups they open
  // (framework/gtk/web/browser_view.hpp). Main thread only; the completions of the
  // asynchronous ones run on the main thread too. Only child views are found
  // by these: the window operations above never see them, and these never
  // touch a window's own view.
  Result<void> add_child_view(ChildViewOptions options) const;
  bool has_child_view(std::string_view label) const;
  // Starts, once the loop is idle, the web process that the store's first
  // child view will need, in a hidden view of its own that loads nothing but
  // a blank page; the next child view of the store that has no related view
  // takes that process over, and the hidden view goes. Nothing happens when
  // the store already has a child view or a process waiting. One process
  // waits at a time: warming a store ends the spare of any other.
  void warm_store(const StoreId& store) const;
  // The labels of every web view of the application: the windows' own views,
  // the child views and the pop-ups' views.
  std::vector<std::string> webview_labels() const;
  Result<void> show_child_view(std::string_view label) const;
  Result<void> hide_child_view(std::string_view label) const;
  Result<void> place_child_view(std::string_view label, Rect rect) const;
  Result<Rect> child_view_rect(std::string_view label) const;
  Result<void> close_child_view(std::string_view label) const;
  Result<void> child_view_eval(std::string_view label, std::string_view script) const;
  // One step back in the view's history, as the page's own history.back().
  Result<void> child_view_back(std::string_view label) const;
  Result<void> child_view_load(std::string_view label, std::string_view url) const;
  Result<void> child_view_reload(std::string_view label) const;
  // Shows `html` in the view in place of the page at `url`, which stays the
  // view's address: its page-load notifications name `url`. Loading or
  // reloading the view later brings the real page back.
  Result<void> child_view_show_html(std::string_view label, std::string_view html,
                                    std::string_view url) const;
  // These three answer from the web engine's completion on the main thread;
  // nothing waits for them, so any number may be in flight at once.
  // The cookies of the view's store that apply to `url`, or all of them.
  void child_view_cookies(std::string_view label, std::optional<std::string> url, Deadline deadline,
                          CookiesDone done) const;
  // Deletes the cookies; the completion counts those the store deleted.
  void child_view_delete_cookies(std::string_view label, std::vector<Cookie> cookies,
                                 Deadline deadline, DeleteDone done) const;
  // A picture of the view's visible area: the base64 text of a JPEG file.
  void child_view_snapshot(std::string_view label, Deadline deadline, SnapshotDone done) const;

  // --- notifications and menus ---
  // Whether the window is the active window, the one that receives the
  // keyboard. Fails when there is no such window. Main thread only.
  Result<bool> is_focused(std::string_view window_label) const;
  // Makes `menu` the application menu, shown in the main window's menu bar.
  // Fails with the menu service's error when an item cannot be made (an
  // accelerator it does not understand). Main thread only.
  Result<void> set_menu(const Menu& menu) const;
  // The one application-wide listener for the own items of the menu; a later
  // call replaces it. Main thread only.
  void on_menu_event(MenuListener listener) const;
  // --- what a desktop web program offers on any of its pages ---
  // (view_tools_gtk.cpp) Each names a web view by label: a window's own
  // view, a child view or a pop-up's view. Main thread only.
  // The web view that has the keyboard in the active window: a browser tab
  // or pop-up page the user clicked into, else the window's own view. None
  // while no window of the application is active.
  std::optional<std::string> focused_webview() const;
  // The view's zoom: 1 draws the page at its own size. It lasts across the
  // view's navigations; `set_zoom` takes levels from 0.25 to 5.
  Result<double> zoom(std::string_view label) const;
  Result<void> set_zoom(std::string_view label, double level) const;
  // Opens the find bar over the view and gives it the keyboard: typing finds
  // the text in the page and shows how often it occurs, Enter and the arrows
  // go to the next and previous match, Escape closes the bar.
  Result<void> find_in_page(std::string_view label) const;
  // Prints the view's page through the desktop's print dialog, shown over
  // the view's window; returns once the dialog is closed.
  Result<void> print_page(std::string_view label) const;
#if defined(__APPLE__)
  // The AppKit view that holds the window's content (an NSView*), for the
  // macOS parts of the shell. Main thread only.
  Result<void*> native_view(std::string_view window_label) const;
#endif

 private:
  const StateRegistry& registry() const;
  std::shared_ptr<AppCore> core_;
};

using SetupHook = std::function<Result<void>(App)>;
using WindowEventHook = std::function<void(App, std::string_view window_label, WindowEvent)>;
using RunEventHandler = std::function<void(App, RunEvent)>;
// Called in the running instance when the program is launched again.
using SecondLaunchCallback =
    std::function<void(App, std::vector<std::string> args, std::string cwd)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  // Plug-ins, registered in the order the application needs them.
  // The updater plug-in (framework/gtk/update/updater_plugin.hpp) with its settings; the
  // installed folder, when not given, is this executable's.
  Builder& updater(UpdaterSettings settings);
  Builder& single_instance(SecondLaunchCallback callback);
  // The dialog plug-in (framework/gtk/window/dialog.hpp).
  Builder& dialogs();
  Builder& window_state();

  // Registers a record of type T, made in place from `args`.
  template <typename T, typename... Args>
  Builder& manage(Args&&... args) {
    registry_for_build().manage(std::make_shared<T>(std::forward<Args>(args)...));
    return *this;
  }
  template <typename T>
  Builder& manage_shared(std::shared_ptr<T> record) {
    registry_for_build().manage(std::move(record));
    return *this;
  }

  Builder& on_window_event(WindowEventHook hook);
  // The rule sets that decide which page may call which command, and the
  // application's command dispatcher.
  Builder& capabilities(std::vector<Capability> caps);
  Builder& invoke_handler(CommandHandler handler);
  // The one remote page origin that the rules' remote URL patterns may grant
  // at the moment of a call (framework/core/ipc/ipc.hpp, `permitted`), asked on the
  // main thread for every call; empty trusts none. Without it no remote
  // origin is ever granted.
  Builder& trusted_remote_origin(std::function<std::string(App)> current);
  Builder& setup(SetupHook hook);

  // --- notifications and menus ---
  // The notification plug-in: lets `show_notification` (notification.hpp)
  // reach the desktop's notification service.
  Builder& notifications();

  // Checks the context (a valid semantic version, an application identifier
  // that D-Bus accepts) and makes the application. Nothing is shown, and no
  // connection to the display is made, before `run`.
  Result<App> build(Context context);

 private:
  StateRegistry& registry_for_build();
  std::unique_ptr<AppCore> core_;
};

// Runs the event loop until the application exits; returns the process's exit
// status. `on_event` receives the run events, the final exit among them.
// Hand over the handle (std::move): what the application keeps holds weak
// handles only, so that the core goes with this handle once the loop has
// ended. A debug build says on standard error when something still holds it.
int run(App app, RunEventHandler on_event);

}  // namespace tavo::fw
