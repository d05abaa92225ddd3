// The application handle on GTK 4: its scripts, navigations and quit, its
// paths and its windows' focus.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "framework/core/paths.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"
#include "framework/gtk/app/app_parts_gtk.hpp"
#include "framework/gtk/window/top_navigation_filter_gtk.hpp"

namespace tavo::fw {

// ---------------------------------------------------------------------------
// App

const StateRegistry& App::registry() const { return core_->registry; }
Runtime& App::runtime() const { return *core_->runtime; }
const Context& App::context() const { return core_->context; }
bool App::on_main_thread() const { return std::this_thread::get_id() == core_->main_thread; }

std::optional<App> WeakApp::lock() const {
  std::shared_ptr<AppCore> core = core_.lock();
  if (!core || core->ended.load(std::memory_order_acquire)) return std::nullopt;
  return App(std::move(core));
}

void report_wrong_thread(const std::source_location& where) noexcept {
#ifdef NDEBUG
  // A release build goes on: the program may well survive the call, and the
  // log says where to look.
  g_critical("%s:%u: %s was called from a thread other than the main thread", where.file_name(),
             static_cast<unsigned>(where.line()), where.function_name());
#else
  std::fprintf(stderr, "%s:%u: %s was called from a thread other than the main thread\n",
               where.file_name(), static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
#endif
}

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool is_asset_address(const char* uri) {
  const char* scheme = g_uri_peek_scheme(uri);  // interned, lower case
  return scheme && std::string_view(scheme) == kAssetScheme;
}

void load_own(WindowEntry& entry, WebKitWebView* view, const std::string& url) {
  if (is_asset_address(url.c_str())) entry.own_loads.emplace_back(view, url);
  entry.set_document(view, false);
  if (view == entry.view) {
    entry.asked = url;
    entry.asked_underway = false;
  }
  webkit_web_view_load_uri(view, url.c_str());
}

void App::eval(std::string label, std::string script) const {
  post([weak = weak(), label = std::move(label), script = std::move(script)]() mutable {
    auto app = weak.lock();
    WindowEntry* e = app ? app->core().find_window(label) : nullptr;
    if (!e || !e->view) return;
    WebKitWebView* target = e->page_view();
    if (e->holds_scripts(target)) {
      e->pending_scripts.push_back(std::move(script));
      return;
    }
    evaluate(target, script);
  });
}

void App::navigate(std::string label, std::string url) const {
  post([weak = weak(), label = std::move(label), url = std::move(url)] {
    auto app = weak.lock();
    WindowEntry* e = app ? app->core().find_window(label) : nullptr;
    if (!e || !e->view) return;
    // Scripts asked for from now on belong to the document that is coming.
    e->set_document(e->view, false);
    load_top_level(app->core(), *e, url);
  });
}

void close_main_window(AppCore& core) {
  // Closing the main window is the one way out, so that a quit from a
  // signal, a restart and a click on the close button end the same way.
  if (WindowEntry* e = core.find_window("main"); e && e->window) {
    gtk_window_close(e->window);
  } else if (core.gapp) {
    g_application_quit(G_APPLICATION(core.gapp));
  }
}

void App::quit() const {
  post([weak = weak()] {
    if (auto app = weak.lock()) close_main_window(app->core());
  });
}

std::optional<std::filesystem::path> App::data_dir() const { return core_->data_dir; }
Result<std::filesystem::path> App::resource_dir() const { return paths::resource_dir(); }
std::optional<std::filesystem::path> App::home_dir() const { return paths::home_dir(); }

bool App::has_window(std::string_view label) const {
  require_main_thread(*core_);
  WindowEntry* e = core_->find_window(label);
  return e && e->window;
}

bool App::has_webview(std::string_view label) const {
  require_main_thread(*core_);
  WindowEntry* e = core_->find_window(label);
  return e && e->view;
}

Result<void> App::unminimize(std::string_view label) const {
  require_main_thread(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->window) return fail("The window is gone.");
  // Only the minimised state changes here; raising and focusing is
  // set_focus's work, so callers decide whether the window comes forward.
  gtk_window_unminimize(e->window);
  return {};
}

Result<void> App::set_focus(std::string_view label) const {
  require_main_thread(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->window) return fail("The window is gone.");
  gtk_window_present(e->window);
  if (e->view) gtk_widget_grab_focus(GTK_WIDGET(e->page_view()));
  return {};
}

Result<void> App::reload(std::string_view label) const {
  require_main_thread(*core_);
  WindowEntry* e = core_->find_window(label);
  if (!e || !e->view) return fail("The web view is gone.");
  WebKitWebView* view = e->page_view();
  // A built-in page shown is the application's own load, and so is its reload.
  if (const char* uri = webkit_web_view_get_uri(view); uri && is_asset_address(uri))
    e->own_loads.emplace_back(view, uri);
  webkit_web_view_reload(view);
  return {};
}

}  // namespace tavo::fw
