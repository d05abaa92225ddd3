// The update watcher's timing: the first wait, the wait between checks, check
// requests that cut a wait short and coalesce, and waits that hold up no other job.
// The updater is one that cannot be built, which the watcher treats as a
// failed check; each attempt counts as one check.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "shell/updates/commands.hpp"
#include "shell/updates/watcher.hpp"

using namespace std::chrono_literals;

namespace {

using tavo::Updates;
namespace updates = tavo::updates;

struct Fixture {
  std::unique_ptr<tavo::fw::Runtime> runtime = std::make_unique<tavo::fw::Runtime>();
  std::unique_ptr<Updates> record;
  std::atomic<int> checks{0};
  // While set, a check waits until it is released.
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;

  explicit Fixture(updates::Timing timing) {
    auto [u, rx] = Updates::make(true);
    record = std::make_unique<Updates>(std::move(u));
    updates::WatcherParts parts;
    parts.runtime = runtime.get();
    parts.updates = record.get();
    parts.timing = timing;
    parts.make_updater = [this]() -> tavo::fw::Result<tavo::fw::Updater> {
      ++checks;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return !hold; });
      return tavo::fw::fail("The update server could not be reached: test.");
    };
    updates::start_watcher(std::move(parts),
                           std::make_shared<updates::SharedReceiver>(std::move(rx)));
  }
  ~Fixture() {
    release();
    // The watcher waits on in the pool, with the record and the runtime; both
    // are left to the process rather than pulled from under it.
    (void)runtime.release();
    (void)record.release();
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    cv.notify_all();
  }
  bool wait_checks(int n, std::chrono::milliseconds within = 5s) {
    auto end = std::chrono::steady_clock::now() + within;
    while (checks < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return checks >= n;
  }
};

TEST(UpdateWatcher, ChecksAfterTheFirstWaitThenWaitsTheLongOne) {
  Fixture f({.first = 1500ms, .between = 1h});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.checks, 0);
  ASSERT_TRUE(f.wait_checks(1));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(f.checks, 1);
  auto phase = f.record->phase_copy();
  EXPECT_EQ(phase["state"], "failed");
  EXPECT_EQ(phase["message"], "The update server could not be reached: test.");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_NEAR(phase["at"].get<double>(), static_cast<double>(now), 5000.0);
}

TEST(UpdateWatcher, RequestsSentTogetherCutTheFirstWaitShortForOneCheck) {
  Fixture f({.first = 1h, .between = 1h});
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.record->request_check());
  ASSERT_TRUE(f.wait_checks(1));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(f.checks, 1);
}

TEST(UpdateWatcher, RequestsDuringACheckCauseExactlyOneMore) {
  Fixture f({.first = 1h, .between = 1h});
  f.hold = true;
  f.record->request_check();
  ASSERT_TRUE(f.wait_checks(1));
  EXPECT_EQ(f.record->phase_copy()["state"], "checking");
  for (int i = 0; i < 4; ++i) f.record->request_check();
  f.release();
  ASSERT_TRUE(f.wait_checks(2));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(f.checks, 2);
}

TEST(UpdateWatcher, AWaitingWatcherLeavesThePoolFree) {
  // Were the wait to hold up the pool, the job below would never run.
  Fixture f({.first = 1h, .between = 1h});
  std::this_thread::sleep_for(50ms);
  auto ran = f.runtime->blocking([] { return true; });
  ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(ran.get());
}

}  // namespace

namespace {

TEST(UpdateCommands, ACopyThatDoesNotUpdateItselfSaysWhyAndChecksNothing) {
  for (bool packaged : {false, true}) {
    auto [record, receiver] = tavo::Updates::make(false, packaged);
    EXPECT_FALSE(updates::update_check(record));
    EXPECT_EQ(updates::update_state(record, "2.5.2"),
              (nlohmann::json{{"current", "2.5.2"},
                              {"enabled", false},
                              {"packaged", packaged},
                              {"phase", {{"state", "idle"}}}}));
  }
  auto [record, receiver] = tavo::Updates::make(true);
  EXPECT_EQ(updates::update_state(record, "2.5.2")["packaged"], false);
}

}  // namespace
