#pragma once
// The shell's managed records. Each lives for the whole process, is
// registered once at start-up and guards its own content with its own mutex;
// a lock is held for a copy, a store or a send, never across a call into the
// framework (the exit handler's hold of `Engine` is the one exception).

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "framework/process.hpp"
#include "url/url.hpp"

namespace tavo {

// The engine's child handle. Dropping it closes the engine's standard input.
struct Engine {
  std::mutex mutex;
  std::optional<fw::process::Child> child;
};

// The office URL that the engine announced. The main window's navigation
// handler holds a second reference to the same value.
struct OfficeUrl {
  struct Shared {
    std::mutex mutex;
    std::optional<url::Url> url;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  void store(url::Url u) const {
    std::lock_guard lock(shared->mutex);
    shared->url = std::move(u);
  }
  std::optional<url::Url> get() const {
    std::lock_guard lock(shared->mutex);
    return shared->url;
  }
};

// When the last run notification was shown, and the JSON argument that
// reopens its desk.
struct LastNotice {
  std::mutex mutex;
  std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> value;
};

}  // namespace tavo
