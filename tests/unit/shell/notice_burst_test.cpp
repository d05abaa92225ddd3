// A burst of notify lines against a notification daemon stand-in
// (python-dbusmock) on a session bus of the test's own, with the test turning
// the event loop itself. There is no main window, which counts as an office in
// the background, so every line is one the desktop could be shown.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/notices.hpp"
#include "shell/records.hpp"
#include "stand_in_bus.hpp"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Starts a session bus and the daemon on it, prints the bus's address and
// keeps both until its standard input closes.
constexpr const char* kStandIn = R"(
import os, subprocess, sys
from dbusmock import DBusTestCase

DBusTestCase.start_session_bus()
mock = DBusTestCase.spawn_server_template('notification_daemon', {}, stdout=subprocess.DEVNULL)[0]
print(os.environ['DBUS_SESSION_BUS_ADDRESS'], flush=True)
sys.stdin.read()
mock.terminate()
mock.wait()
DBusTestCase.stop_dbus(DBusTestCase.session_bus_pid)
)";

struct Shown {
  guint32 replaces;
  std::string title;
  std::string body;
};

class Daemon {
 public:
  Daemon() : stand_in_(kStandIn) {}

  bool ready() const { return stand_in_.ready(); }
  const std::string& address() const { return stand_in_.address(); }

  // Every Notify call the daemon has answered, in order.
  std::vector<Shown> calls() const {
    std::vector<Shown> shown;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        stand_in_.bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.DBus.Mock", "GetMethodCalls", g_variant_new("(s)", "Notify"), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << "GetMethodCalls: " << error->message;
      g_error_free(error);
      return shown;
    }
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* call = g_variant_get_child_value(list, i);
      GVariant* args = g_variant_get_child_value(call, 1);
      auto arg = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* value = g_variant_get_variant(boxed);
        g_variant_unref(boxed);
        return value;
      };
      GVariant* replaces = arg(1);
      GVariant* title = arg(3);
      GVariant* body = arg(4);
      shown.push_back({g_variant_get_uint32(replaces), g_variant_get_string(title, nullptr),
                       g_variant_get_string(body, nullptr)});
      for (GVariant* v : {replaces, title, body, args, call}) g_variant_unref(v);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return shown;
  }

 private:
  test_support::StandInBus stand_in_;
};

bool turn_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test_support::turn_loop_until(done, limit, 5ms);
}

std::string request(int i, bool with_desk) {
  std::string text =
      R"({"title":"step )" + std::to_string(i) + R"(","body":"body )" + std::to_string(i) + "\"";
  if (with_desk) text += R"(,"open":{"root":"/r","agent":"a)" + std::to_string(i) + "\"}";
  return text + "}";
}

TEST(NoticeBurst, TenThousandLinesBecomeAFewNotificationsEndingWithTheNewest) {
  Daemon daemon;
  ASSERT_TRUE(daemon.ready());
  // Nothing in this process has opened the session bus yet.
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1), 0);
  auto app = fw::Builder().notifications().manage<LastNotice>().manage<NoticeLines>().build(
      config::context(config::record()));
  ASSERT_TRUE(app);

  // The lines come from a reader's thread while the loop turns, over about
  // a second, so that the burst outlasts several spacings. The newest line
  // names no desk and an unreadable one follows it, so what the desktop shows
  // and the desk kept come from two different lines.
  constexpr int kLines = 10'000;
  std::atomic<bool> written = false;
  std::chrono::steady_clock::duration took{};
  // The longest pause between two lines: on a starved machine the reader's
  // thread may stall for longer than a spacing, and then the burst has come
  // apart into bursts of its own.
  std::chrono::steady_clock::duration longest_pause{};
  std::thread reader([&] {
    const auto start = std::chrono::steady_clock::now();
    auto previous = start;
    for (int i = 0; i < kLines; ++i) {
      notify(*app, request(i, /*with_desk=*/i < kLines - 1));
      const auto now = std::chrono::steady_clock::now();
      longest_pause = std::max(longest_pause, now - previous);
      previous = now;
      if (i % 50 == 49) std::this_thread::sleep_for(5ms);
    }
    notify(*app, R"({"title":"cut short")");
    took = std::chrono::steady_clock::now() - start;
    written = true;
  });
  const std::string newest = "step " + std::to_string(kLines - 1);
  const bool shown = turn_loop_until(
      [&] {
        auto calls = daemon.calls();
        return written && !calls.empty() && calls.back().title == newest;
      },
      30s);
  reader.join();
  ASSERT_TRUE(shown) << "the newest line was never shown";
  // Give a late show the time it would take, then count.
  turn_loop_until([] { return false; }, 2 * kNoticeSpacing + 500ms);

  auto calls = daemon.calls();
  // One show at once, then at most one for each spacing the burst lasted,
  // and the one that takes up the rest.
  const auto most = 2 + took / kNoticeSpacing;
  EXPECT_LE(static_cast<long>(calls.size()), static_cast<long>(most))
      << calls.size() << " notifications for a burst of " << kLines << " lines";
  EXPECT_EQ(calls.back().title, newest);
  EXPECT_EQ(calls.back().body, "body " + std::to_string(kLines - 1));
  // The later shows take the place of the first: the desktop holds one. A
  // burst that came apart may add a few, never more than the rule allows
  // for the time it lasted.
  if (longest_pause < kNoticeSpacing) {
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_NE(calls[i].replaces, 0u) << i;
  } else {
    const auto added =
        std::count_if(calls.begin(), calls.end(), [](const Shown& s) { return s.replaces == 0; });
    const auto spans = 1 + took / kNoticeSpan;
    EXPECT_LE(static_cast<long>(added), static_cast<long>(kNoticeBurst * spans))
        << added << " notifications added for a burst that came apart";
  }

  auto& last = app->state<LastNotice>();
  std::lock_guard lock(last.mutex);
  ASSERT_TRUE(last.value);
  EXPECT_EQ(last.value->second, reopen_argument("a" + std::to_string(kLines - 2), "/r"));
}

}  // namespace
}  // namespace tavo
