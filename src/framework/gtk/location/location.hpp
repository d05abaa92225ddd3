#pragma once
// The system's location service: GeoClue 2 on the system bus.
//
// The shell asks for one fix at a time and never keeps the service running:
// a request starts a GeoClue client at city accuracy, takes the first
// location that arrives and stops the client again. GeoClue's agent asks the
// user whether the application (named by its desktop id, which the installed
// desktop entry carries) may know the location, and remembers the answer.
//
// Everything is asynchronous on the event loop: nothing here waits for the
// bus, so a service that never answers costs the rest of the program nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tavo::fw {

struct Coordinates {
  double latitude = 0;
  double longitude = 0;
};

// How a request ended.
enum class FixOutcome {
  fix,         // a location arrived
  no_service,  // no location service on the system bus
  refused,     // the service does not let this application know the location
  no_fix,      // failed, or nothing arrived within the limit
};

class LocationService {
 public:
  // Called on the main thread, once per request. `where` is meaningful only
  // for FixOutcome::fix.
  using FixDone = std::function<void(FixOutcome outcome, Coordinates where)>;
  // Called on the main thread whenever the service reports that the accuracy
  // it can offer has changed, which is how a change of the user's location
  // settings shows.
  using Changed = std::function<void()>;

  // Main thread only. Nothing is sent on the bus before the first request or
  // `watch`, and neither waits for an answer.
  LocationService(std::string desktop_id, std::chrono::milliseconds limit);
  // Answers a pending request with FixOutcome::no_fix before it returns, so
  // the owner lets the service go outside any lock that the answer takes.
  ~LocationService();
  LocationService(const LocationService&) = delete;
  LocationService& operator=(const LocationService&) = delete;

  // Starts a one-shot request, unless one is already running: then the
  // running one answers and `done` is dropped. Main thread only.
  void request(FixDone done);

  // Follows the service's available accuracy. Main thread only.
  void watch(Changed changed);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavo::fw
