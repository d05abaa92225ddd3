#pragma once
// The `Updates` record: the update watcher's published phase, the channel on
// which the office page asks for a check, and when the page last looked.

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "framework/core/runtime.hpp"

namespace tavo {

struct CheckRequest {};

// The receiving end of the check-request channel. Dropping it closes the
// channel, so later requests are refused at the sender, which ignores that.
class CheckReceiver {
 public:
  explicit CheckReceiver(fw::ChannelPtr<CheckRequest> ch) : ch_(std::move(ch)) {}
  CheckReceiver(CheckReceiver&&) noexcept = default;
  CheckReceiver& operator=(CheckReceiver&&) noexcept = default;
  ~CheckReceiver() {
    if (ch_) ch_->close();
  }
  const fw::ChannelPtr<CheckRequest>& channel() const { return ch_; }

 private:
  fw::ChannelPtr<CheckRequest> ch_;
};

struct Updates {
  using Clock = std::chrono::steady_clock;
  static constexpr auto kOfficeWatching = std::chrono::seconds(90);

  // The record and the receiving end of its check-request channel.
  // `enabled`: this copy updates itself; `packaged`: the system's package
  // manager brings its updates instead.
  static std::pair<Updates, CheckReceiver> make(bool enabled, bool packaged = false);

  Updates(Updates&& other) noexcept;

  // Replaces the published phase.
  void set(nlohmann::json phase);
  nlohmann::json phase_copy() const;
  // Sends one check request; false when nobody receives them any more.
  bool request_check();
  // Closes the check-request channel, which ends the watcher's current wait
  // and the watcher with it (the program is quitting).
  void stop_watching();
  // Notes that the office page has just read the update state.
  void office_polled_now(Clock::time_point now = Clock::now());
  // True while the office page's last read is less than 90 whole seconds old.
  bool office_watching(Clock::time_point now = Clock::now()) const;

  const bool enabled;
  const bool packaged;

 private:
  Updates(bool enabled, bool packaged, fw::ChannelPtr<CheckRequest> checks);

  mutable std::mutex phase_mutex_;
  nlohmann::json phase_;
  std::mutex checks_mutex_;
  fw::ChannelPtr<CheckRequest> checks_;
  mutable std::mutex polled_mutex_;
  std::optional<Clock::time_point> office_polled_;
};

}  // namespace tavo
