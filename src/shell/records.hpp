#pragma once
// The shell's managed records. Each lives for the whole process, is
// registered once at start-up and guards its own content with its own mutex;
// a lock is held for a copy, a store or a send, never across a call into the
// framework (the exit handler's hold of `Engine` is the one exception).

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/core/process/process.hpp"
#include "shell/notice_batch.hpp"
#include "shell/notices.hpp"
#include "shell/office_faults.hpp"
#include "url/url.hpp"

namespace tavo {

// The engine's child handle. Dropping it closes the engine's standard input.
struct Engine {
  std::mutex mutex;
  std::optional<fw::process::Child> child;
  // Set by the exit handler: from then on no engine is kept here.
  bool stopped = false;
};

// The office URL that the engine announced. The main window's navigation
// handler and the bridge's origin check hold further references to the same
// value. Once the engine has ended, its origin belongs to nobody: any program
// may bind the port then, so `get` and `origin` answer nothing from that
// moment on, and `former` keeps the URL only so that the navigation policy
// can keep the window away from it.
struct OfficeUrl {
  struct Shared {
    std::mutex mutex;
    std::optional<url::Url> url;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  void store(url::Url u) const {
    std::lock_guard lock(shared->mutex);
    shared->url = std::move(u);
  }
  // The engine has ended; there is no office origin any more.
  void end() const {
    std::lock_guard lock(shared->mutex);
    shared->ended = true;
  }
  std::optional<url::Url> get() const {
    std::lock_guard lock(shared->mutex);
    if (shared->ended) return std::nullopt;
    return shared->url;
  }
  // The serialised origin of the live office ("http://127.0.0.1:PORT"), or
  // empty before the announcement and after the engine has ended.
  std::string origin() const {
    std::lock_guard lock(shared->mutex);
    if (shared->ended || !shared->url) return {};
    return shared->url->origin();
  }
  // The URL of an office whose engine has ended, if it has.
  std::optional<url::Url> former() const {
    std::lock_guard lock(shared->mutex);
    if (!shared->ended) return std::nullopt;
    return shared->url;
  }
};

// The error page that the main window shows, once it shows one, so that a
// reload shows it again instead of reloading a page that is gone.
struct ErrorPage {
  std::mutex mutex;
  std::optional<ShellPage> page;
};

// When the last run notification was shown, and the JSON argument that
// reopens its desk.
struct LastNotice {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> value;
  // When the latest run notifications that were added (not replaced) began,
  // for the flood limit; the oldest first.
  std::deque<std::chrono::steady_clock::time_point> added;
  // The newest request of a background office that waits to be shown (a
  // newer one takes its place), whether a show is on its way (a job of the
  // pool, or a timer that starts one), and when the latest show began.
  std::optional<NotifyRequest> next;
  bool showing = false;
  std::chrono::steady_clock::time_point last_shown{};
};

// The notify lines that the reader of the engine's output has handed over
// and the main thread has not looked at yet, and whether that look is
// posted: one hop to the main thread is on its way at most, whatever the
// number of lines.
struct NoticeLines {
  std::mutex mutex;
  NoticeBatch batch;
  bool posted = false;
};

}  // namespace tavo
