#pragma once
// Reverse geocoding through the Nominatim reverse API of the build's
// geocoding server. The server is a third party: it is sent the coordinates
// rounded to two decimals and a User-Agent naming the program, nothing else,
// and at most one request a second, as the public service's usage policy
// asks.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/gtk/app/app.hpp"
#include "shell/location/device_location.hpp"

namespace tavo::location {

// Shared, because a lookup in flight keeps it alive.
class Geocoder : public std::enable_shared_from_this<Geocoder> {
 public:
  // Called on the main thread with the placemark, or nothing when the
  // lookup failed, timed out or found no place.
  using Done = std::function<void(std::optional<Placemark>)>;

  explicit Geocoder(std::string base_url);

  // Whether a lookup is in flight (waiting for its turn counts).
  bool is_geocoding() const;

  // Starts a lookup unless one is in flight; reports whether it started. The
  // request runs on the runtime's blocking pool. Any thread.
  bool reverse_geocode(fw::App app, double latitude, double longitude, Done done);

 private:
  std::string base_url_;
  mutable std::mutex mutex_;
  bool busy_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_start_;
};

}  // namespace tavo::location
