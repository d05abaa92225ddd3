// The async runtime and the managed-state registry.

#include "framework/core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/core/state.hpp"

using namespace std::chrono_literals;
using tavo::fw::make_channel;
using tavo::fw::Runtime;
using tavo::fw::StateRegistry;

namespace {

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

TEST(StateRegistryDeathTest, SecondRegistrationOfATypeAborts) {
  StateRegistry r;
  r.manage(std::make_shared<Counter>());
  EXPECT_DEATH(r.manage(std::make_shared<Counter>()), "already managed");
}

TEST(StateRegistryDeathTest, LookupOfAnUnregisteredTypeAborts) {
  StateRegistry r;
  EXPECT_EQ(r.try_get<Counter>(), nullptr);
  EXPECT_DEATH(r.get<Counter>(), "not managed");
}

TEST(Channel, TimedReceiveTimesOutWhenNothingIsSent) {
  auto ch = make_channel<int>();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch->recv_for(150ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Channel, TimedReceiveGetsAMessageSentWhileWaiting) {
  auto ch = make_channel<std::string>();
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
  EXPECT_FALSE(ch->recv().has_value());
  EXPECT_FALSE(ch->send(1));
}

TEST(Channel, CapacityHoldsBackAFastSender) {
  auto ch = make_channel<int>(2);
  std::atomic<int> sent = 0;
  std::jthread sender([&] {
    for (int i = 0; i < 5; ++i) {
      ch->send(i);
      ++sent;
    }
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sent.load(), 2);  // the third send waits for room
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ch->recv_for(5s), i);
}

TEST(Runtime, TasksRunOnWorkers) {
  Runtime rt(2);
  auto done = make_channel<std::thread::id>();
  rt.spawn([done] { done->send(std::this_thread::get_id()); });
  auto id = done->recv_for(5s);
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
}

TEST(Runtime, BlockingJobsDoNotHoldUpTheWorkers) {
  Runtime rt(2);
  // More long waits than there are workers, all on the blocking pool.
  auto release = make_channel<int>();
  std::vector<std::future<std::optional<int>>> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(rt.blocking([release] { return release->recv(); }));
  // A task still gets a worker at once.
  auto ran = make_channel<int>();
  rt.spawn([ran] { ran->send(1); });
  EXPECT_EQ(ran->recv_for(2s), 1);
  release->close();
  for (auto& w : waits) EXPECT_EQ(w.get(), std::nullopt);
}

TEST(Runtime, SleepAndTimedReceiveFromATask) {
  Runtime rt(1);
  auto ch = make_channel<int>();
  auto out = make_channel<std::pair<bool, int>>();
  rt.spawn([&rt, ch, out] {
    auto first = rt.recv_for(ch, 100ms);  // times out
    rt.sleep(20ms);
    ch->send(42);
    auto second = rt.recv_for(ch, 1s);
    out->send({first.has_value(), second.value_or(0)});
  });
  auto r = out->recv_for(5s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first);
  EXPECT_EQ(r->second, 42);
}

TEST(Runtime, ATaskThatThrowsDoesNotTakeTheWorkerDown) {
  Runtime rt(1);
  rt.spawn([] { throw std::runtime_error("dropped"); });
  auto ran = make_channel<int>();
  rt.spawn([ran] { ran->send(1); });
  EXPECT_EQ(ran->recv_for(5s), 1);
}

TEST(Runtime, StopEndsEveryThreadOrSaysWhichTaskKeepsIt) {
  Runtime rt(1);
  auto release = make_channel<int>();
  auto started = make_channel<int>();
  rt.spawn([release, started] {
    started->send(1);
    release->recv();
  });
  (void)rt.blocking([] { return 0; }).get();  // a blocking thread exists too
  ASSERT_EQ(started->recv_for(5s), 1);
  // The one worker is busy: tasks queued now have not started, and never do.
  auto late = make_channel<int>();
  rt.spawn([late] { late->send(1); });
  rt.spawn([late] { late->send(1); });
  EXPECT_FALSE(rt.stop(100ms));  // the first task is still running
  release->close();
  EXPECT_TRUE(rt.stop(5s));
  EXPECT_FALSE(late->try_recv().has_value());
}

}  // namespace
