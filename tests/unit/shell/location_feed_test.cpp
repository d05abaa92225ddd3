// The location feed against a GeoClue stand-in (python-dbusmock) on a system
// bus of the test's own, with the test turning the event loop itself, so that
// the order in which the service's answers are handled is the test's choice.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "framework/gtk/app/app.hpp"
#include "shell/location/feed.hpp"
#include "stand_in_bus.hpp"

namespace tavo::location {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGeoClue = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";
constexpr const char* kManagerIface = "org.freedesktop.GeoClue2.Manager";

// Starts the bus and the stand-in, prints the bus's address and keeps both
// until its standard input closes. The first client is refused, as GeoClue's
// agent refuses one; from then on the name answers as if nobody owned it, a
// moment late.
constexpr const char* kStandIn = R"(
import os, subprocess, sys
import dbus
from dbusmock import DBusTestCase

DBusTestCase.start_system_bus()
mock = DBusTestCase.spawn_server('org.freedesktop.GeoClue2', '/org/freedesktop/GeoClue2/Manager',
                                 'org.freedesktop.GeoClue2.Manager', system_bus=True,
                                 stdout=subprocess.DEVNULL)
manager = dbus.SystemBus().get_object('org.freedesktop.GeoClue2', '/org/freedesktop/GeoClue2/Manager')
control = dbus.Interface(manager, 'org.freedesktop.DBus.Mock')
control.AddProperties('org.freedesktop.GeoClue2.Manager',
                      {'InUse': False, 'AvailableAccuracyLevel': dbus.UInt32(8)})
control.AddMethod('org.freedesktop.GeoClue2.Manager', 'GetClient', '', 'o', '''
self.asked = getattr(self, 'asked', 0) + 1
if self.asked == 1:
    raise dbus.exceptions.DBusException('Not allowed', name='org.freedesktop.DBus.Error.AccessDenied')
time.sleep(0.5)
raise dbus.exceptions.DBusException('Gone', name='org.freedesktop.DBus.Error.ServiceUnknown')
''')
print(os.environ['DBUS_SYSTEM_BUS_ADDRESS'], flush=True)
sys.stdin.read()
mock.terminate()
mock.wait()
DBusTestCase.stop_dbus(DBusTestCase.system_bus_pid)
)";

// Ends the test's process when the scenario has not come back in time: a
// thread that waits on a lock it already holds never comes back.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fputs("The event loop did not come back: the feed is stuck.\n", stderr);
            std::_Exit(1);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class StandIn {
 public:
  StandIn() : stand_in_(kStandIn) {}

  const std::string& address() const { return stand_in_.address(); }
  bool ready() const { return stand_in_.ready(); }

  // How often the shell asked for a client so far. The stand-in answers in
  // turn, so a call it has logged has had its answer sent.
  std::size_t clients_asked() const {
    GVariant* reply = call(kManagerPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                           g_variant_new("(s)", "GetClient"));
    if (!reply) return 0;
    GVariant* calls = g_variant_get_child_value(reply, 0);
    const std::size_t n = g_variant_n_children(calls);
    g_variant_unref(calls);
    g_variant_unref(reply);
    return n;
  }

  // What GeoClue reports when the user's location settings change.
  void change_available_accuracy(guint32 level) const {
    GVariant* reply = call(kManagerPath, "org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", kManagerIface, "AvailableAccuracyLevel",
                                         g_variant_new_uint32(level)));
    if (reply) g_variant_unref(reply);
  }

 private:
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(stand_in_.bus(), kGeoClue, path, iface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  test_support::StandInBus stand_in_;
};

// Turns the event loop until `done` holds or `limit` has passed.
bool turn_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return test_support::turn_loop_until(done, limit, 10ms);
}

void turn_loop_for(std::chrono::milliseconds span) {
  turn_loop_until([] { return false; }, span);
}

TEST(LocationFeed, ServiceGoneWithARequestPendingLeavesTheFeedQuietAndTheLoopRunning) {
  StandIn geoclue;
  ASSERT_TRUE(geoclue.ready());
  // Only this process's feed uses the system bus, and nothing has opened it
  // yet.
  ASSERT_EQ(setenv("DBUS_SYSTEM_BUS_ADDRESS", geoclue.address().c_str(), 1), 0);
  auto app = fw::Builder().build(config::context(config::record()));
  ASSERT_TRUE(app);
  Watchdog watchdog(60s);

  // The first request is refused, after which the feed follows the
  // service's accuracy.
  start(*app);
  ASSERT_TRUE(turn_loop_until([&] { return geoclue.clients_asked() == 1; }, 20s));
  turn_loop_for(1s);

  // A change of settings asks again, and the answer is that nobody owns the
  // name any more. That answer is kept from the loop until one more change
  // has come behind it, so the feed starts a new request after hearing that
  // there is no service and before it has let the service go.
  ASSERT_TRUE(turn_loop_until(
      [&] {
        if (geoclue.clients_asked() == 2) return true;
        geoclue.change_available_accuracy(5);
        return false;
      },
      20s));
  geoclue.change_available_accuracy(6);
  std::this_thread::sleep_for(500ms);

  bool ran = false;
  app->post([&ran] { ran = true; });
  EXPECT_TRUE(turn_loop_until([&] { return ran; }, 10s));

  // The feed has gone quiet: a further change asks nobody.
  turn_loop_for(1s);
  const std::size_t asked = geoclue.clients_asked();
  geoclue.change_available_accuracy(7);
  turn_loop_for(1500ms);
  EXPECT_EQ(geoclue.clients_asked(), asked);
  stop();
}

}  // namespace
}  // namespace tavo::location
