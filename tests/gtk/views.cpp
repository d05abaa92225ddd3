// The view tests' application, server and waits (views.hpp), and the
// program's main: it starts the application and runs the tests on its loop.

#include "views.hpp"

#include <glib/gstdio.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace tavo::views_test {

namespace {

// Tests run inside a callback of the application's main loop rather than beside it. main builds
// the application, and its ready event posts a task that sets this pointer, runs every test and
// clears it again. Server requests, script answers and window closings arrive through the same
// loop, so a test sees them only while wait_until turns it. app() and core() dereference the
// pointer unchecked and are valid only while the tests run.
fw::App* the_app = nullptr;

// done without json means the script failed; the two together mean it gave a value.
struct JsAnswer {
  bool done = false;
  std::optional<std::string> json;
};

void on_js_done(GObject* view, GAsyncResult* result, gpointer data) noexcept {
  auto* answer = static_cast<JsAnswer*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    // A value with no JSON form, such as undefined, gives null here. The word stands in for it, so
    // that an empty json is left to mean failure.
    answer->json = json ? json : "undefined";
    g_free(json);
    g_object_unref(value);
  }
  if (error) g_error_free(error);
  answer->done = true;
}

gboolean keep_ticking(gpointer) noexcept { return G_SOURCE_CONTINUE; }

}  // namespace

fw::WindowOptions window_options(std::string label, std::string url) {
  fw::WindowOptions options;
  options.label = std::move(label);
  options.url = std::move(url);
  return options;
}

fw::App& app() { return *the_app; }
fw::AppCore& core() { return the_app->core(); }

// The counts outlive each test, so a test that compares them clears the map first.
std::map<std::string, int>& command_calls() {
  static std::map<std::string, int> calls;
  return calls;
}

std::string& trusted_origin() {
  static std::string origin;
  return origin;
}

// The condition is checked before the first turn, so one that already holds returns at once, even
// with a zero limit. It may itself call run_js and so nest another wait, which has its own tick.
// The limit is not exact: a slow handler in the last turn can overrun it.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A tick wakes the loop, so that a wait with nothing else to do still
  // looks at the clock.
  guint tick = g_timeout_add(5, keep_ticking, nullptr);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    held = done();
  }
  g_source_remove(tick);
  return held;
}

// A check that passes takes the whole period. A failure is recorded but does not end the test.
void nothing_happens(const std::function<bool()>& happened, std::chrono::milliseconds period,
                     const std::string& what) {
  EXPECT_FALSE(wait_until(happened, period))
      << what << " happened within " << period.count() << " ms";
}

std::optional<std::string> run_js(WebKitWebView* view, const std::string& body,
                                  std::chrono::milliseconds limit) {
  if (!view) return std::nullopt;
  auto answer = std::make_shared<JsAnswer>();
  // The answer outlives a wait that gives up: the completion may come later.
  auto* kept = new std::shared_ptr<JsAnswer>(answer);
  // The callback's pointer argument carries a heap copy of the shared pointer, which the callback
  // deletes. After a timeout that copy alone keeps the answer alive. The length -1 marks the body
  // as null-terminated.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto* owner = static_cast<std::shared_ptr<JsAnswer>*>(data);
        on_js_done(source, result, owner->get());
        delete owner;
      },
      kept);
  if (!wait_until([&] { return answer->done; }, limit)) return std::nullopt;
  return answer->json;
}

// --- Server ---------------------------------------------------------------

Server::Server() : server_(soup_server_new(nullptr, nullptr)) {
  // The null path makes this the handler for every path, so unknown ones reach answer() too.
  soup_server_add_handler(server_, nullptr, on_request, this, nullptr);
  GError* error = nullptr;
  // Port 0 lets the system pick a free port, so two servers in one test have different origins.
  if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    ADD_FAILURE() << "the loopback server did not start: " << error->message;
    g_error_free(error);
    return;
  }
  GSList* uris = soup_server_get_uris(server_);
  if (uris)
    origin_ = "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data)));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

Server::~Server() {
  // Paused messages are answered and their references dropped while the server still exists.
  release();
  soup_server_disconnect(server_);
  g_object_unref(server_);
}

int Server::count(const std::string& path) const {
  int n = 0;
  for (const auto& p : requests_) n += p == path ? 1 : 0;
  return n;
}

void Server::page(const std::string& path, std::string html) {
  route(path,
        [html = std::move(html)](const std::string&, const std::string&) { return Answer{html}; });
}

void Server::release() {
  // Paths are cleared first, so later requests are answered directly. The exchange empties held_
  // before the loop, which then walks a list that nothing else changes.
  held_paths_.clear();
  for (auto& h : std::exchange(held_, {})) {
    answer(h.msg, h.path, h.query);
    soup_server_message_unpause(h.msg);
    g_object_unref(h.msg);
  }
}

void Server::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                        gpointer self) noexcept {
  auto* server = static_cast<Server*>(self);
  GUri* uri = soup_server_message_get_uri(msg);
  std::string query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  // Recorded before the hold check, so count() already reaches 1 while the request is still
  // waiting; tests use this to know that a load has begun.
  server->requests_.emplace_back(path);
  for (const auto& held : server->held_paths_) {
    if (held != path) continue;
    soup_server_message_pause(msg);
    // The added reference keeps the paused message alive until release() drops it. Returning at
    // the first match queues a request once even if its path was held twice.
    server->held_.push_back({SOUP_SERVER_MESSAGE(g_object_ref(msg)), path, query});
    return;
  }
  server->answer(msg, path, query);
}

void Server::answer(SoupServerMessage* msg, const std::string& path, const std::string& query) {
  // Routes are looked up when the answer is made, so a held request gets the route in place at its
  // release.
  auto route = routes_.find(path);
  if (route == routes_.end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  Answer a = route->second(path, query);
  soup_server_message_set_status(msg, 200, nullptr);
  // The body is copied because the local answer ends with this function.
  soup_server_message_set_response(msg, a.type.c_str(), SOUP_MEMORY_COPY, a.body.data(),
                                   a.body.size());
}

// --- Window ---------------------------------------------------------------

Window::Window(fw::WindowOptions options) : label_(options.label) {
  auto made = app().create_window(options);
  EXPECT_TRUE(made) << (made ? "" : made.error().text);
}

Window::~Window() {
  if (fw::WindowEntry* e = entry(); e && e->window) gtk_window_destroy(e->window);
  // Waiting for the entry to go lets the next test start without this window, for at most two
  // seconds.
  wait_until([&] { return entry() == nullptr; }, 2s);
}

std::string Window::uri() const {
  WebKitWebView* v = view();
  const char* u = v ? webkit_web_view_get_uri(v) : nullptr;
  return u ? u : "";
}

bool Window::shows(const std::string& url) const {
  // The address can match before the load ends, hence both checks. A match with a non-empty
  // address also proves that there is a view to ask.
  return uri() == url && !webkit_web_view_is_loading(view());
}

}  // namespace tavo::views_test

namespace {

// The commands the tests' pages call through the bridge.
bool answer_command(tavo::fw::App, tavo::fw::Invoke& call) {
  // Counted before the name is looked at, so commands that are not handled here count too.
  ++tavo::views_test::command_calls()[call.command];
  if (call.command == "body_size") {
    const auto& data = call.args["data"];
    // Answers the text's length in bytes: 'abc' gives 3, and anything but a string gives 0.
    call.respond.resolve(data.is_string() ? data.get<std::string>().size() : 0);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // The web engine's data and caches go to a folder of the run's own.
  char home_template[] = "/tmp/tavo-views-XXXXXX";
  // The name is filled in within the array, so home points into home_template.
  const char* home = g_mkdtemp(home_template);
  if (!home) return 1;
  // Set before the application is built, since GLib keeps the folders it first reads.
  for (const char* dir : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"})
    setenv(dir, (std::string(home) + "/" + dir).c_str(), 1);
  setenv("HOME", home, 1);

  auto built =
      tavo::fw::Builder()
          .capabilities({tavo::fw::Capability{
              "views-test", {"ipc-*"}, false, {"http://127.0.0.1:*/*"}, {"allow-body-size"}}})
          .invoke_handler(answer_command)
          .trusted_remote_origin([](tavo::fw::App) { return tavo::views_test::trusted_origin(); })
          .build(tavo::fw::Context{"View tests", "1.0.0", "org.tavooffice.ViewTests", "../splash",
                                   "icons/32x32.png", "tavo-view-tests", "", "", ""});
  if (!built) {
    std::fprintf(stderr, "the application was not built: %s\n", built.error().text.c_str());
    return 1;
  }
  // Stays 1 if the run ends before the tests do, so that counts as failure.
  int status = 1;
  tavo::fw::run(std::move(*built), [&status](tavo::fw::App app, tavo::fw::RunEvent event) {
    if (event != tavo::fw::RunEvent::ready) return;
    // The application holds itself while the tests run: between them it has
    // no window, which would otherwise end it.
    g_application_hold(G_APPLICATION(app.core().gapp));
    app.post([&status, app]() mutable {
      // Points at the task's own copy of the handle, so it is cleared before the task ends.
      tavo::views_test::the_app = &app;
      status = RUN_ALL_TESTS();
      tavo::views_test::the_app = nullptr;
      g_application_release(G_APPLICATION(app.core().gapp));
      app.quit();
    });
  });
  std::error_code ec;
  // With an error code, a failed removal neither throws nor changes the tests' status.
  std::filesystem::remove_all(home, ec);
  return status;
}
