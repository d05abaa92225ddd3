/*
 * Keeps the update phase, the sending end of the check channel and the page's last poll time, each
 * behind its own mutex, so no caller needs two locks.
 */
#include "shell/updates/record.hpp"

namespace tavo {

Updates::Updates(bool on, bool by_package, fw::ChannelPtr<CheckRequest> checks)
    : enabled(on), packaged(by_package), phase_({{"state", "idle"}}), checks_(std::move(checks)) {}

// Mutexes cannot move, so the new record gets fresh ones; `other` is read without locking and must
// not be shared yet.
Updates::Updates(Updates&& other) noexcept
    : enabled(other.enabled),
      packaged(other.packaged),
      phase_(std::move(other.phase_)),
      checks_(std::move(other.checks_)),
      office_polled_(other.office_polled_) {}

std::pair<Updates, CheckReceiver> Updates::make(bool enabled, bool packaged) {
  auto ch = fw::make_channel<CheckRequest>();
  return {Updates(enabled, packaged, ch), CheckReceiver(ch)};
}

void Updates::set(nlohmann::json phase) {
  std::lock_guard lock(phase_mutex_);
  phase_ = std::move(phase);
}

nlohmann::json Updates::phase_copy() const {
  std::lock_guard lock(phase_mutex_);
  return phase_;
}

bool Updates::request_check() {
  std::lock_guard lock(checks_mutex_);
  // A moved-from record may hold no channel, hence the null test.
  return checks_ && checks_->send(CheckRequest{});
}

void Updates::stop_watching() {
  std::lock_guard lock(checks_mutex_);
  if (checks_) checks_->close();
}

void Updates::office_polled_now(Clock::time_point now) {
  std::lock_guard lock(polled_mutex_);
  office_polled_ = now;
}

bool Updates::office_watching(Clock::time_point now) const {
  std::lock_guard lock(polled_mutex_);
  if (!office_polled_) return false;
  // The cast drops fractions: 89.9 s becomes 89 and still counts, 90 s does not.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *office_polled_);
  return whole < kOfficeWatching;
}

}  // namespace tavo
