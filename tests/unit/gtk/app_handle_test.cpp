// The application's weak handle, and the check that main-thread-only calls
// make of their thread in every build.

#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "framework/gtk/app/app.hpp"

namespace tavo::fw {
namespace {

App make_app() {
  auto app = Builder().build(config::context(config::record()));
  // A fatal assertion cannot be used here, because it returns without a value.
  EXPECT_TRUE(app) << (app ? "" : app.error().text);
  return std::move(*app);
}

TEST(WeakApp, LocksWhileAHandleLivesAndNotAfterTheLastGoes) {
  std::optional<App> app = make_app();
  WeakApp weak = app->weak();
  {
    // The locked handle is itself an owner. The block ends its life before the reset below;
    // otherwise that reset would not drop the last handle and the weak one would still lock.
    auto locked = weak.lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ(&locked->context(), &app->context());
  }
  app.reset();
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(WeakApp().lock());
}

// The criticals logged while it is installed; the framework logs in the
// default domain.
class Criticals {
 public:
  // GLib keeps the address of this object as the handler's data, so the object must not move or be
  // copied while it is installed.
  Criticals()
      : id_(g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL),
                              &Criticals::heard, this)) {}
  // The handler goes first, while the mutex and the list it uses still exist.
  ~Criticals() { g_log_remove_handler(nullptr, id_); }
  Criticals(const Criticals&) = delete;
  Criticals& operator=(const Criticals&) = delete;

  std::vector<std::string> messages() {
    // GLib runs the handler on whichever thread logs, so the list is copied out under the lock.
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  // Called from C code, through which no exception may pass.
  static void heard(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) noexcept {
    auto* c = static_cast<Criticals*>(self);
    std::lock_guard lock(c->mutex_);
    c->messages_.emplace_back(message);
  }
  guint id_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

#ifdef NDEBUG
TEST(MainThreadCheck, AReleaseBuildLogsACriticalThatNamesTheCallerAndGoesOn) {
  App app = make_app();
  Criticals criticals;
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_TRUE(criticals.messages().empty()) << "the main thread's own call is no fault";

  // Starts as true so that the false checked below can only come from the call. The join comes
  // before the read, so the two threads do not race on it.
  bool answered = true;
  std::thread([&] { answered = app.has_window("main"); }).join();
  EXPECT_FALSE(answered);
  auto messages = criticals.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("has_window"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("app_gtk.cpp"), std::string::npos) << messages[0];
  EXPECT_NE(messages[0].find("main thread"), std::string::npos) << messages[0];
}
#else
TEST(MainThreadCheckDeathTest, ADebugBuildStopsAtTheCallAndNamesTheCaller) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  App app = make_app();
  // The same call passes on the main thread, so the death below is due to the thread and not to
  // the call.
  EXPECT_FALSE(app.has_window("main"));
  EXPECT_DEATH(std::thread([&] { (void)app.has_window("main"); }).join(),
               "app_gtk.cpp:[0-9]+: .*has_window.* other than the main thread");
}
#endif

}  // namespace
}  // namespace tavo::fw
