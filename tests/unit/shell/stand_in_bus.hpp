// A bus of a test's own with a service stand-in on it: a Python script
// (python-dbusmock) that starts the bus and the stand-in, prints the bus's
// address on its first line and keeps both until its standard input closes.
// The test connects to that bus to ask the stand-in what it was told.

#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace tavo::test_support {

class StandInBus {
 public:
  explicit StandInBus(const char* script) {
    GError* error = nullptr;
    process_ = g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                              G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                &error, "/usr/bin/python3", "-c", script, nullptr);
    if (!process_) {
      ADD_FAILURE() << "the stand-in did not start: " << error->message;
      g_error_free(error);
      return;
    }
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    char* line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    g_object_unref(out);
    if (!line) {
      ADD_FAILURE() << "the stand-in gave no bus address";
      if (error) g_error_free(error);
      return;
    }
    address_ = line;
    g_free(line);
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
      ADD_FAILURE() << "the test's bus connection failed: " << error->message;
      g_error_free(error);
    }
  }
  ~StandInBus() {
    if (bus_) g_object_unref(bus_);
    if (process_) {
      // Closing its input ends the stand-in and its bus.
      g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
      g_subprocess_wait(process_, nullptr, nullptr);
      g_object_unref(process_);
    }
  }
  StandInBus(const StandInBus&) = delete;
  StandInBus& operator=(const StandInBus&) = delete;

  bool ready() const { return bus_ != nullptr; }
  const std::string& address() const { return address_; }
  GDBusConnection* bus() const { return bus_; }

 private:
  GSubprocess* process_ = nullptr;
  std::string address_;
  GDBusConnection* bus_ = nullptr;
};

// Turns the default main context until `done` holds or `limit` has passed,
// resting `rest` between rounds.
inline bool turn_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                            std::chrono::milliseconds rest) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(rest);
  }
  return done();
}

}  // namespace tavo::test_support
