#include "shell/updates/watcher.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "framework/gtk/update/updater_plugin.hpp"
#include "shell/updates/prompt.hpp"

namespace tavo::updates {

namespace {

using nlohmann::json;

// One watcher's life: the parts it was given and the receiver it holds until
// it ends.
struct Watcher : std::enable_shared_from_this<Watcher> {
  WatcherParts parts;
  Receiver rx;

  void wait_then_check(std::chrono::steady_clock::duration d) {
    auto self = shared_from_this();
    wait(*parts.runtime, rx, d, [self] { self->check_once(); });
  }

  void failed(const std::string& text) {
    parts.updates->set({{"state", "failed"}, {"message", text}, {"at", now_ms()}});
  }

  void check_once() {
    parts.updates->set({{"state", "checking"}});
    auto updater = parts.make_updater();
    if (!updater) {
      failed(updater.error().text);
      return wait_then_check(parts.timing.between);
    }
    auto found = updater->check();
    if (!found) {
      failed(found.error().text);
      return wait_then_check(parts.timing.between);
    }
    if (!*found) {
      parts.updates->set({{"state", "upToDate"}, {"at", now_ms()}});
      return wait_then_check(parts.timing.between);
    }
    const fw::Release& release = **found;
    std::string version = release.version;
    std::string notes = release.notes.value_or("");
    std::uint64_t got = 0;
    Updates* updates = parts.updates;
    auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
      got += length;
      updates->set({{"state", "downloading"},
                    {"version", version},
                    {"got", got},
                    {"total", total ? json(*total) : json(nullptr)}});
    };
    auto installed = updater->download_and_install(release, on_chunk, [] {});
    if (!installed) {
      failed(installed.error().text);
      return wait_then_check(parts.timing.between);
    }
    parts.updates->set({{"state", "ready"}, {"version", version}, {"notes", notes}});
    // The watcher ends here: this process makes no further checks. Dropping
    // the receiver closes the channel, so later requests go nowhere.
    {
      std::lock_guard lock(rx->mutex);
      if (const auto& ch = rx->receiver.channel()) ch->close();
    }
    if (parts.on_ready) parts.on_ready(version);
  }
};

}  // namespace

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool wait_blocking(SharedReceiver& rx, std::chrono::steady_clock::duration d) {
  std::lock_guard lock(rx.mutex);
  const auto& ch = rx.receiver.channel();
  if (!ch) {
    std::this_thread::sleep_for(d);
    return true;
  }
  (void)ch->recv_for(d);
  while (ch->try_recv()) {
  }
  // A closed channel means the program is quitting: the wait ends at once
  // and no further check starts.
  return !ch->closed();
}

void wait(fw::Runtime& runtime, const Receiver& rx, std::chrono::steady_clock::duration d,
          std::function<void()> then) {
  // The future is dropped on purpose: the continuation carries the watcher
  // on, so nothing waits for this job.
  (void)runtime.blocking([rx, d, then = std::move(then)] {
    if (wait_blocking(*rx, d)) then();
  });
}

void start_watcher(WatcherParts parts, Receiver rx) {
  auto w = std::make_shared<Watcher>();
  w->parts = std::move(parts);
  w->rx = std::move(rx);
  w->wait_then_check(w->parts.timing.first);
}

void watch(fw::App app, const url::Url& endpoint, CheckReceiver checks) {
  auto rx = std::make_shared<SharedReceiver>(std::move(checks));
  WatcherParts parts;
  parts.runtime = &app.runtime();
  parts.updates = &app.state<Updates>();
  std::string address(endpoint.href());
  parts.make_updater = [weak = app.weak(), address]() -> fw::Result<fw::Updater> {
    auto live = weak.lock();
    if (!live) return fw::fail("The application has ended.");
    return fw::make_updater(*live, {address});
  };
  parts.on_ready = [weak = app.weak()](std::string version) {
    if (auto live = weak.lock()) ask_to_restart(*live, std::move(version));
  };
  start_watcher(std::move(parts), std::move(rx));
}

}  // namespace tavo::updates
