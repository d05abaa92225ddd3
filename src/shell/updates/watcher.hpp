#pragma once
// The update watcher: checks the update server 20 s after start and then
// every 12 h, or at once when the office page asks; downloads and installs a
// newer version and then offers a restart. Its progress is published as the
// phase of the `Updates` record.
//
// Every wait of the watcher, and every check and download, runs on the
// runtime's blocking pool, each step handing over to the next when it is
// done, so a waiting watcher holds up no other job.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/update/updater.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/updates/record.hpp"
#include "url/url.hpp"

namespace tavo::updates {

// The receiving end of the check-request channel, shared by the watcher's
// waits; each wait holds the mutex while it waits.
struct SharedReceiver {
  explicit SharedReceiver(CheckReceiver r) : receiver(std::move(r)) {}
  std::mutex mutex;
  CheckReceiver receiver;
};
using Receiver = std::shared_ptr<SharedReceiver>;

// The blocking part of a wait: waits up to `d` for one request, then drops
// every request already queued, so requests that came in together, or while
// a check ran, cost one check. False when the channel has closed, which
// means the watcher is to end.
bool wait_blocking(SharedReceiver& rx, std::chrono::steady_clock::duration d);

// A wait on the blocking pool that calls `then` there once it has ended.
void wait(fw::Runtime& runtime, const Receiver& rx, std::chrono::steady_clock::duration d,
          std::function<void()> then);

struct Timing {
  std::chrono::steady_clock::duration first = std::chrono::seconds(20);
  std::chrono::steady_clock::duration between = std::chrono::hours(12);
};

// What the watcher needs of the world, so that it can run without windows.
struct WatcherParts {
  fw::Runtime* runtime = nullptr;
  Updates* updates = nullptr;
  std::function<fw::Result<fw::Updater>()> make_updater;
  // Called once, after "ready" has been published.
  std::function<void(std::string version)> on_ready;
  Timing timing;
};

// Starts the watcher and returns at once.
void start_watcher(WatcherParts parts, Receiver rx);

// The watcher of the application: its updater plug-in with `endpoint`, the
// `Updates` record, and the restart prompt once an update is in place.
void watch(fw::App app, const url::Url& endpoint, CheckReceiver checks);

// Wall-clock milliseconds since 1970, the time stamps given to the page.
long long now_ms();

}  // namespace tavo::updates
