// The async runtime and the managed-state registry.

#include "framework/core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/core/state.hpp"

using namespace std::chrono_literals;
using tavo::fw::make_channel;
using tavo::fw::Runtime;
using tavo::fw::StateRegistry;

namespace {

// Counter and Name share nothing, so a lookup that went by order or by size instead of by type
// would show up.
struct Counter {
  int value = 0;
};
struct Name {
  std::string text;
};

TEST(StateRegistry, LooksUpEachRecordByItsType) {
  StateRegistry r;
  r.manage(std::make_shared<Counter>(Counter{7}));
  r.manage(std::make_shared<Name>(Name{"main"}));
  EXPECT_EQ(r.get<Counter>().value, 7);
  EXPECT_EQ(r.get<Name>().text, "main");
  r.get<Counter>().value = 8;  // the same record every time, not a copy
  EXPECT_EQ(r.get<Counter>().value, 8);
}

// EXPECT_DEATH runs its statement in a child process and matches the pattern against that
// process's stderr, so the parent goes on with its one Counter.
TEST(StateRegistryDeathTest, SecondRegistrationOfATypeAborts) {
  StateRegistry r;
  r.manage(std::make_shared<Counter>());
  EXPECT_DEATH(r.manage(std::make_shared<Counter>()), "already managed");
}

TEST(StateRegistryDeathTest, LookupOfAnUnregisteredTypeAborts) {
  StateRegistry r;
  // The same absence seen both ways: try_get reports it as null, while get treats it as a
  // programming error and ends the process.
  EXPECT_EQ(r.try_get<Counter>(), nullptr);
  EXPECT_DEATH(r.get<Counter>(), "not managed");
}

TEST(Channel, TimedReceiveTimesOutWhenNothingIsSent) {
  auto ch = make_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch->recv_for(150ms).has_value());
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Channel, TimedReceiveGetsAMessageSentWhileWaiting) {
  auto ch = make_channel<std::string>();
  // The lambda copies ch, so the thread keeps its own handle on the channel. The jthread joins
  // when it leaves scope.
  std::jthread sender([ch] {
    std::this_thread::sleep_for(50ms);
    ch->send("ready");
  });
  auto got = ch->recv_for(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "ready");
}

TEST(Channel, SendAfterCloseIsDroppedAndReceiversWake) {
  auto ch = make_channel<int>();
  std::jthread closer([ch] {
    std::this_thread::sleep_for(50ms);
    ch->close();
  });
  // recv has no timeout here, so only the close can end it. A close that failed to wake receivers
  // would hang the test.
  EXPECT_FALSE(ch->recv().has_value());
  EXPECT_FALSE(ch->send(1));
}

TEST(Channel, CapacityHoldsBackAFastSender) {
  auto ch = make_channel<int>(2);
  // Counts sends that have returned. The thread uses it by reference, so it is declared before the
  // jthread, which is joined first.
  std::atomic<int> sent = 0;
  std::jthread sender([&] {
    for (int i = 0; i < 5; ++i) {
      ch->send(i);
      ++sent;
    }
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), 2);  // the third send waits for room
  // Each receive makes room for a waiting send. All five must be taken, or the sender would stay
  // blocked and its join would never end.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->recv_for(5s), i);
}

TEST(Runtime, AJobThatWaitsDoesNotHoldUpTheNext) {
  Runtime rt;
  // Long waits, each on a thread of the pool.
  auto release = make_channel<int>();
  std::vector<std::future<std::optional<int>>> waits;
  // Eight jobs block on one channel. With a fixed pool of eight threads or fewer, the ninth job
  // would wait behind them.
  for (int i = 0; i < 8; ++i) waits.push_back(rt.blocking([release] { return release->recv(); }));
  // Another job still runs at once, on a thread other than the caller's.
  auto ran = rt.blocking([] { return std::this_thread::get_id(); });
  ASSERT_EQ(ran.wait_for(2s), std::future_status::ready);
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  release->close();
  for (auto& w : waits) EXPECT_EQ(w.get(), std::nullopt);
}

TEST(Runtime, AJobThatThrowsHandsTheErrorToItsFutureAndThePoolGoesOn) {
  Runtime rt;
  // A body that only throws would deduce void, so the return type is spelled out.
  auto failed = rt.blocking([]() -> int { throw std::runtime_error("dropped"); });
  EXPECT_THROW(failed.get(), std::runtime_error);
  EXPECT_EQ(rt.blocking([] { return 1; }).get(), 1);
}

TEST(Runtime, StopEndsEveryThreadOrSaysWhichJobKeepsIt) {
  Runtime rt;
  auto release = make_channel<int>();
  auto started = make_channel<int>();
  auto held = rt.blocking([release, started] {
    started->send(1);
    (void)release->recv();
  });
  // Waits until the job is really running, since a job still queued at the stop would not hold up
  // a thread.
  ASSERT_EQ(started->recv_for(5s), 1);
  EXPECT_FALSE(rt.stop(100ms));  // the job is still running
  // Jobs handed over after the stop never run.
  auto late = rt.blocking([] { return 1; });
  EXPECT_THROW(late.get(), std::future_error);
  release->close();
  EXPECT_TRUE(rt.stop(5s));
}

TEST(Runtime, StoppingTellsTheJobsThatWatchForIt) {
  Runtime rt;
  auto token = rt.stop_token();
  auto started = make_channel<int>();
  auto watching = rt.blocking([token, started] {
    started->send(1);
    std::mutex mutex;
    std::condition_variable_any cv;
    // Nobody notifies this condition variable and the predicate stays false, so the wait ends by
    // the token or after 60 seconds.
    std::unique_lock lock(mutex);
    // Returns true only when the stop came, not the minute.
    return cv.wait_for(lock, token, 60s, [] { return false; }) || token.stop_requested();
  });
  ASSERT_EQ(started->recv_for(5s), 1);
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(rt.stop(5s));
  // A zero wait is enough: stop returned true, so the job has already ended.
  ASSERT_EQ(watching.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(watching.get());
}

}  // namespace
