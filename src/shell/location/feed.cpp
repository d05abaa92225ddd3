#include "shell/location/feed.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "framework/gtk/location/location.hpp"
#include "shell/location/nominatim.hpp"

namespace tavo::location {

namespace {

using namespace std::chrono_literals;

// A one-shot request gives up when no location has come by then.
constexpr auto kFixLimit = 60s;
// Between requests the feed asks again every 15 minutes.
constexpr auto kRefreshPeriod = 900s;

// The feed's system objects, alive for the rest of the process once made.
struct LocationHolder {
  std::unique_ptr<fw::LocationService> service;
  std::shared_ptr<Geocoder> geocoder;
};

template <typename T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// Made once and never destroyed: a late answer at exit may still reach them.
Guarded<std::optional<DeviceLocation>>& LATEST_FIX = *new Guarded<std::optional<DeviceLocation>>;
Guarded<bool>& OFFICE_READY = *new Guarded<bool>;
Guarded<std::optional<fw::App>>& APP_HANDLE = *new Guarded<std::optional<fw::App>>;
Guarded<std::optional<LocationHolder>>& LOCATION_HOLDER =
    *new Guarded<std::optional<LocationHolder>>;
// Why no location comes, once the service has said so: "unavailable" or
// "refused"; empty while a location may come.
Guarded<std::string>& LOCATION_MISSING = *new Guarded<std::string>;

// Records why no location comes and tells the office, once it is ready.
void location_missing(fw::App app, std::string why) {
  {
    std::lock_guard lock(LOCATION_MISSING.mutex);
    if (LOCATION_MISSING.value == why) return;
    LOCATION_MISSING.value = why;
  }
  {
    std::lock_guard lock(OFFICE_READY.mutex);
    if (!OFFICE_READY.value) return;
  }
  if (!why.empty()) app.eval("main", missing_script(why));
}

void request_fix(fw::App app);

void on_outcome(fw::App app, fw::FixOutcome outcome, fw::Coordinates where) {
  switch (outcome) {
    case fw::FixOutcome::no_service:
      // Nobody to ask: the feed goes quiet for the rest of the process, as it
      // does where location services are off, and the office hears that no
      // location will come. Dropped a moment later, so the service is not
      // destroyed inside its own answer.
      location_missing(app, "unavailable");
      app.post([] {
        std::lock_guard lock(LOCATION_HOLDER.mutex);
        LOCATION_HOLDER.value.reset();
      });
      return;
    case fw::FixOutcome::refused:
      // Asked again when the user changes their mind (the watch below).
      location_missing(app, "refused");
      break;
    case fw::FixOutcome::no_fix:
      break;
    case fw::FixOutcome::fix:
      location_missing(app, "");
      on_new_fix(app, where.latitude, where.longitude);
      break;
  }
  // The service is there: a change of what it may offer (the user allowing
  // location, or turning it on) is the moment to ask again.
  std::lock_guard lock(LOCATION_HOLDER.mutex);
  if (LOCATION_HOLDER.value) LOCATION_HOLDER.value->service->watch([app] { request_fix(app); });
}

void request_fix(fw::App app) {
  std::lock_guard lock(LOCATION_HOLDER.mutex);
  if (!LOCATION_HOLDER.value) return;
  LOCATION_HOLDER.value->service->request(
      [app](fw::FixOutcome outcome, fw::Coordinates where) { on_outcome(app, outcome, where); });
}

// The refresh loop: a timer of the event loop, never a waiting thread. It
// ends once the feed has gone quiet.
void refresh(fw::App app) {
  {
    std::lock_guard lock(LOCATION_HOLDER.mutex);
    if (!LOCATION_HOLDER.value) return;
  }
  request_fix(app);
  app.post_after(kRefreshPeriod, [app] { refresh(app); });
}

}  // namespace

void start(fw::App app) {
  {
    std::lock_guard lock(APP_HANDLE.mutex);
    APP_HANDLE.value = app;
  }
  {
    std::lock_guard lock(LOCATION_HOLDER.mutex);
    LOCATION_HOLDER.value = LocationHolder{
        .service = std::make_unique<fw::LocationService>(app.context().identifier, kFixLimit),
        .geocoder = std::make_shared<Geocoder>(std::string(config::geocoder_url())),
    };
  }
  // Posted, so the first request leaves after the set-up hook has returned
  // and the window is up; the service's answers come on the event loop.
  app.post([app] { request_fix(app); });
  app.post_after(kRefreshPeriod, [app] { refresh(app); });
}

void stop() {
  std::optional<LocationHolder> holder;
  {
    std::lock_guard lock(LOCATION_HOLDER.mutex);
    holder = std::exchange(LOCATION_HOLDER.value, std::nullopt);
  }
  // Outside the lock: ending the service answers its pending request, and
  // that answer takes the lock.
  holder.reset();
  std::lock_guard lock(APP_HANDLE.mutex);
  APP_HANDLE.value.reset();
}

void on_new_fix(fw::App app, double latitude, double longitude) {
  if (!valid_coordinate(latitude, longitude)) return;
  std::lock_guard lock(LOCATION_HOLDER.mutex);
  if (!LOCATION_HOLDER.value || LOCATION_HOLDER.value->geocoder->is_geocoding()) return;
  // A fix that comes while a lookup is in flight is dropped; a later one
  // will be looked up.
  LOCATION_HOLDER.value->geocoder->reverse_geocode(
      app, latitude, longitude, [latitude, longitude](std::optional<Placemark> placemark) {
        on_geocoded(placemark, latitude, longitude);
      });
}

void on_geocoded(const std::optional<Placemark>& placemark, double latitude, double longitude) {
  if (!placemark) return;
  auto fix = make_fix(*placemark, latitude, longitude);
  if (!fix) return;  // a fix without a town is never stored or sent
  {
    std::lock_guard lock(LATEST_FIX.mutex);
    LATEST_FIX.value = *fix;
  }
  {
    std::lock_guard lock(OFFICE_READY.mutex);
    if (!OFFICE_READY.value) return;  // the fix waits for the office
  }
  std::lock_guard lock(APP_HANDLE.mutex);
  if (APP_HANDLE.value) send_fix_to_window(*APP_HANDLE.value, *fix);
}

void on_office_ready(fw::App app) {
  {
    std::lock_guard ready(OFFICE_READY.mutex);
    OFFICE_READY.value = true;
    std::lock_guard latest(LATEST_FIX.mutex);
    if (LATEST_FIX.value) send_fix_to_window(app, *LATEST_FIX.value);
  }
  std::string why;
  {
    std::lock_guard lock(LOCATION_MISSING.mutex);
    why = LOCATION_MISSING.value;
  }
  if (!why.empty()) app.eval("main", missing_script(why));
}

void send_fix_to_window(fw::App app, const DeviceLocation& fix) {
  // Off the main thread the view is looked for where the script runs.
  if (app.on_main_thread() && !app.has_webview("main")) return;
  app.eval("main", delivery_script(fix));
}

}  // namespace tavo::location
