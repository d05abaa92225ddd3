#include "shell/notices.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/config.hpp"
#include "framework/core/atomic_file.hpp"
#include "framework/core/text/script.hpp"
#include "framework/gtk/notification/notification.hpp"
#include "shell/records.hpp"

namespace tavo {

namespace {

// The series of the run notifications, which replace each other in a flood.
constexpr std::string_view kRunSeries = "run";

const std::string* string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// Shows one request of a background office. Runs on the pool, where the
// notification service's answer is waited for.
void show(fw::App app, NotifyRequest request) {
  auto& last = app.state<LastNotice>();
  bool add;
  {
    // The flood limit counts real time: the test clock is for the reopen
    // period only.
    std::lock_guard lock(last.mutex);
    add = may_add_notice(last.added, std::chrono::steady_clock::now());
  }
  // A notification that cannot be shown still leaves its desk to reopen: the
  // user may come back on their own.
  (void)fw::show_notification(app, kRunSeries, /*replace=*/!add, request.title, request.body);
  if (!request.reopen) return;
  auto now = notice_clock_now();
  std::lock_guard lock(last.mutex);
  last.value.emplace(now, std::move(*request.reopen));
}

// Shows the queued requests one after the other, in order, until none is
// left.
void show_queued(fw::App app) {
  auto& last = app.state<LastNotice>();
  for (;;) {
    std::optional<NotifyRequest> next;
    {
      std::lock_guard lock(last.mutex);
      if (last.queued.empty()) {
        last.showing = false;
        return;
      }
      next = std::move(last.queued.front());
      last.queued.pop_front();
    }
    show(app, std::move(*next));
  }
}

}  // namespace

std::optional<NotifyRequest> parse_notify_request(std::string_view text) {
  // Strict parsing: the whole text must be one value, so anything but white
  // space after it makes the request invalid.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const std::string* title = string_member(value, "title");
  const std::string* body = string_member(value, "body");
  if (!title || !body) return std::nullopt;
  NotifyRequest request{*title, *body, std::nullopt};
  if (auto open = value.find("open"); open != value.end() && open->is_object()) {
    const std::string* root = string_member(*open, "root");
    const std::string* agent = string_member(*open, "agent");
    if (root && agent) request.reopen = reopen_argument(*agent, *root);
  }
  return request;
}

std::string reopen_argument(std::string_view agent, std::string_view root) {
  return "{\"agent\":" + fw::json_literal(agent) + ",\"root\":" + fw::json_literal(root) + "}";
}

bool may_add_notice(std::deque<std::chrono::steady_clock::time_point>& added,
                    std::chrono::steady_clock::time_point now) {
  while (!added.empty() && now - added.front() >= kNoticeSpan) added.pop_front();
  if (added.size() >= kNoticeBurst) return false;
  added.push_back(now);
  return true;
}

bool within_reopen_period(std::chrono::steady_clock::time_point shown,
                          std::chrono::steady_clock::time_point now) {
  return now - shown <= kReopenPeriod;
}

std::chrono::steady_clock::time_point notice_clock_now() {
  // Only a test build names a file; the shipped program reads the plain clock.
  static const std::optional<std::string> clock_file = config::notice_clock_file();
  double seconds = 0;
  if (clock_file) {
    if (std::ifstream in(*clock_file); in >> seconds)
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(seconds)));
  }
  return std::chrono::steady_clock::now();
}

void notify(fw::App app, std::string_view text) {
  auto request = parse_notify_request(text);
  if (!request) return;
  // The focus is asked on the main thread, where the window is, and the
  // notification is shown from the pool: the reader of the engine's output
  // waits for neither.
  app.post([weak = app.weak(), request = std::move(*request)]() mutable {
    auto live = weak.lock();
    if (!live) return;
    // A failed query and a missing window count as not focused.
    if (auto focused = live->is_focused("main"); focused && *focused) return;
    auto& last = live->state<LastNotice>();
    {
      std::lock_guard lock(last.mutex);
      last.queued.push_back(std::move(request));
      if (last.showing) return;
      last.showing = true;
    }
    (void)live->runtime().blocking([weak] {
      if (auto later = weak.lock()) show_queued(*later);
    });
  });
}

void welcome_notice(fw::App app) {
  auto dir = app.data_dir();
  if (!dir) return;
  const std::filesystem::path marker = *dir / kWelcomeMarker;
  std::error_code ec;
  auto status = std::filesystem::symlink_status(marker, ec);
  // A marker that cannot even be looked at is not proof of a first launch.
  if (status.type() != std::filesystem::file_type::not_found) return;
  if (!fw::show_notification(app, kWelcomeTitle, kWelcomeBody)) return;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;
  (void)fw::write_file_atomically(marker, "");
}

void open_noticed_desk(fw::App app) {
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> pending;
  {
    auto& last = app.state<LastNotice>();
    std::lock_guard lock(last.mutex);
    pending = std::exchange(last.value, std::nullopt);
  }
  if (!pending || !within_reopen_period(pending->first, notice_clock_now())) return;
  if (!app.has_webview("main")) return;
  app.eval("main", fw::guarded_call("window.tavoOpen", pending->second));
}

}  // namespace tavo
