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
#include "shell/notice_batch.hpp"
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

void show_next(fw::App app, bool follows);

// Starts the show of the newest waiting request on the pool: at once, or
// once `kNoticeSpacing` has passed since the latest show began. A show that
// takes up requests that came while another was shown (`follows`), or within
// the spacing after one, belongs to the same burst: it replaces that one on
// the desktop. The caller has set `showing`.
void start_show(fw::App app, bool follows) {
  auto& last = app.state<LastNotice>();
  std::chrono::steady_clock::duration wait;
  {
    std::lock_guard lock(last.mutex);
    wait = last.last_shown + kNoticeSpacing - std::chrono::steady_clock::now();
  }
  follows = follows || wait > std::chrono::steady_clock::duration::zero();
  auto on_pool = [weak = app.weak(), follows] {
    if (auto live = weak.lock())
      (void)live->runtime().blocking([weak, follows] {
        if (auto later = weak.lock()) show_next(*later, follows);
      });
  };
  if (wait <= std::chrono::steady_clock::duration::zero()) return on_pool();
  // The wait is a timer of the loop; a request that comes meanwhile takes the
  // place of the one waiting, so the newest is what the timer shows.
  app.post_after(std::chrono::ceil<std::chrono::milliseconds>(wait), std::move(on_pool));
}

// Shows the newest waiting request. Runs on the pool, where the notification
// service's answer is waited for; when another request came meanwhile, the
// next show is started, spaced from this one.
void show_next(fw::App app, bool follows) {
  auto& last = app.state<LastNotice>();
  NotifyRequest request;
  bool add;
  {
    std::lock_guard lock(last.mutex);
    if (!last.next) {
      last.showing = false;
      return;
    }
    request = std::move(*std::exchange(last.next, std::nullopt));
    // The spacing and the flood limit count real time: the test clock is for
    // the reopen period only.
    const auto now = std::chrono::steady_clock::now();
    last.last_shown = now;
    add = !follows && may_add_notice(last.added, now);
  }
  // A failure to show is dropped: the desk to reopen was recorded already.
  (void)fw::show_notification(app, kRunSeries, /*replace=*/!add, request.title, request.body);
  {
    std::lock_guard lock(last.mutex);
    if (!last.next) {
      last.showing = false;
      return;
    }
  }
  start_show(app, /*follows=*/true);
}

// Hands a request of a background office to the shows: it is shown next,
// in the place of any that still waits. Main thread.
void offer(fw::App app, NotifyRequest request) {
  auto& last = app.state<LastNotice>();
  {
    std::lock_guard lock(last.mutex);
    last.next = std::move(request);
    if (last.showing) return;
    last.showing = true;
  }
  start_show(app, /*follows=*/false);
}

// Takes every notify line handed over so far and does what they come to:
// nothing while the office is in front, otherwise the newest desk is recorded
// and the newest request offered to the shows. Main thread, where the
// window's focus is.
void take_lines(fw::App app) {
  NoticeBatch batch;
  {
    auto& lines = app.state<NoticeLines>();
    std::lock_guard lock(lines.mutex);
    batch = std::exchange(lines.batch, NoticeBatch{});
    lines.posted = false;
  }
  // A failed query and a missing window count as not focused.
  if (auto focused = app.is_focused("main"); focused && *focused) return;
  // The batch holds at most one fold's worth of lines, so this reading is
  // short however long the burst.
  NoticeBatch::Outcome outcome = batch.take();
  if (outcome.reopen) {
    auto now = notice_clock_now();
    auto& last = app.state<LastNotice>();
    std::lock_guard lock(last.mutex);
    last.value.emplace(now, std::move(*outcome.reopen));
  }
  if (outcome.shown) offer(app, std::move(*outcome.shown));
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

namespace {

// Hands `requests` (oldest first) to the main thread's next look, posting
// that look unless one is on its way. The reader of the engine's output only
// keeps the lines, or reads the newest of a run too long to keep: the focus
// and the notification service all come later, elsewhere, and one look of
// the main thread takes every line that came before it.
void hand_over(fw::App app, std::span<const std::string_view> requests) {
  if (requests.empty()) return;
  // A long run is read before the lock is taken, so the main thread's look
  // never waits for a parse.
  std::optional<NoticeBatch::Outcome> read;
  if (!NoticeBatch::fits(requests)) read = NoticeBatch::read(requests);
  auto& lines = app.state<NoticeLines>();
  {
    std::lock_guard lock(lines.mutex);
    if (read) {
      lines.batch.add(std::move(*read));
    } else {
      lines.batch.add(requests);
    }
    if (lines.posted) return;
    lines.posted = true;
  }
  app.post([weak = app.weak()] {
    if (auto live = weak.lock()) take_lines(*live);
  });
}

}  // namespace

void notify(fw::App app, std::string_view text) { hand_over(app, std::span(&text, 1)); }

void notify(fw::App app, std::span<const std::string_view> requests) { hand_over(app, requests); }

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
