#pragma once
// What the in-process view tests share: the one application of the program,
// a loopback web server, a wait that turns the main loop, and scripts run in
// a view with their answer read back.
//
// The program runs one application for all its tests (its schemes are
// registered once a process), on its own main loop; each test makes the
// windows it needs and closes them again, and waits by turning the loop
// until what it waits for has happened.

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/gtk/app/app.hpp"
#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::views_test {

using namespace std::chrono_literals;

// The application the tests run in; set before the first test starts.
fw::App& app();
fw::AppCore& core();

// The commands the application's bridge answers for the tests, and how
// often each was called.
std::map<std::string, int>& command_calls();
// The remote origin that the bridge's rules trust at the moment.
std::string& trusted_origin();

// Turns the main loop until `done` holds or `limit` has passed; true when it
// holds.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);
// Turns the main loop for `period`, failing the test as soon as `happened`
// holds: for what must not happen within that time.
void nothing_happens(const std::function<bool()>& happened, std::chrono::milliseconds period,
                     const std::string& what);

// Runs `body` (the body of an async function, which may await) in the view's
// page and gives its answer as JSON text; nothing when it threw or took
// longer than `limit`.
std::optional<std::string> run_js(WebKitWebView* view, const std::string& body,
                                  std::chrono::milliseconds limit = 5s);

// A web server on the loopback, on a port of its own: an origin of its own.
// Each answer is made by the route of its path; a held path is answered only
// when it is released.
class Server {
 public:
  struct Answer {
    std::string body;
    std::string type = "text/html; charset=utf-8";
  };
  using Route = std::function<Answer(const std::string& path, const std::string& query)>;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string origin() const { return origin_; }
  std::string url(const std::string& path) const { return origin_ + path; }
  // Every path asked for, in order.
  const std::vector<std::string>& requests() const { return requests_; }
  int count(const std::string& path) const;

  void route(const std::string& path, Route answer) { routes_[path] = std::move(answer); }
  // A page of `html`, answered at once.
  void page(const std::string& path, std::string html);
  // Requests of `path` wait until `release`.
  void hold(const std::string& path) { held_paths_.push_back(path); }
  void release();

 private:
  static void on_request(SoupServer*, SoupServerMessage*, const char* path, GHashTable*,
                         gpointer self) noexcept;
  void answer(SoupServerMessage* msg, const std::string& path, const std::string& query);

  SoupServer* server_ = nullptr;
  std::string origin_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> held_paths_;
  struct Held {
    SoupServerMessage* msg;
    std::string path, query;
  };
  std::vector<Held> held_;
};

// Options for a window labelled `label` that opens `url`.
fw::WindowOptions window_options(std::string label, std::string url);

// A window of the application for one test, closed when the test ends.
class Window {
 public:
  explicit Window(fw::WindowOptions options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  fw::WindowEntry* entry() const { return core().find_window(label_); }
  WebKitWebView* view() const { return entry() ? entry()->view : nullptr; }
  std::string uri() const;
  // The view shows `url` and has finished loading it.
  bool shows(const std::string& url) const;
  const std::string& label() const { return label_; }

 private:
  std::string label_;
};

}  // namespace tavo::views_test
