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
// Shared, so that a call into them is made with a copy and never under the
// holder's lock: the service answers a pending request when it goes, and the
// answer takes the lock again.
struct LocationHolder {
  std::shared_ptr<fw::LocationService> service;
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
Guarded<fw::WeakApp>& APP_HANDLE = *new Guarded<fw::WeakApp>;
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

// A copy of the holder, for a call into it outside the lock.
std::optional<LocationHolder> holder() {
  std::lock_guard lock(LOCATION_HOLDER.mutex);
  return LOCATION_HOLDER.value;
}

// Puts `next` in the holder's place and lets the earlier one go once the lock
// is released.
void replace_holder(std::optional<LocationHolder> next) {
  std::optional<LocationHolder> earlier;
  {
    std::lock_guard lock(LOCATION_HOLDER.mutex);
    earlier = std::exchange(LOCATION_HOLDER.value, std::move(next));
  }
  earlier.reset();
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
      app.post([] { replace_holder(std::nullopt); });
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
  if (auto held = holder())
    held->service->watch([weak = app.weak()] {
      if (auto live = weak.lock()) request_fix(*live);
    });
}

void request_fix(fw::App app) {
  auto held = holder();
  if (!held) return;
  held->service->request([weak = app.weak()](fw::FixOutcome outcome, fw::Coordinates where) {
    if (auto live = weak.lock()) on_outcome(*live, outcome, where);
  });
}

// The refresh loop: a timer of the event loop, never a waiting thread. It
// ends once the feed has gone quiet.
void refresh(fw::App app) {
  if (!holder()) return;
  request_fix(app);
  app.post_after(kRefreshPeriod, [weak = app.weak()] {
    if (auto live = weak.lock()) refresh(*live);
  });
}

// Puts `next` in the handle's place.
void replace_app_handle(fw::WeakApp next) {
  std::lock_guard lock(APP_HANDLE.mutex);
  APP_HANDLE.value = std::move(next);
}

}  // namespace

void start(fw::App app) {
  replace_app_handle(app.weak());
  // Made before the lock is taken: no lock is held across a call into the
  // framework.
  LocationHolder made{
      .service = std::make_shared<fw::LocationService>(app.context().identifier, kFixLimit),
      .geocoder = std::make_shared<Geocoder>(std::string(config::geocoder_url())),
  };
  replace_holder(std::move(made));
  // Posted, so the first request leaves after the set-up hook has returned
  // and the window is up; the service's answers come on the event loop.
  app.post([weak = app.weak()] {
    if (auto live = weak.lock()) request_fix(*live);
  });
  app.post_after(kRefreshPeriod, [weak = app.weak()] {
    if (auto live = weak.lock()) refresh(*live);
  });
}

void stop() {
  // Ending the service answers its pending request, and that answer takes
  // the holder's lock: both go outside their locks.
  replace_holder(std::nullopt);
  replace_app_handle({});
}

void on_new_fix(fw::App app, double latitude, double longitude) {
  if (!valid_coordinate(latitude, longitude)) return;
  auto held = holder();
  if (!held) return;
  // A fix that comes while a lookup is in flight is dropped; a later one
  // will be looked up.
  held->geocoder->reverse_geocode(app, latitude, longitude,
                                  [latitude, longitude](std::optional<Placemark> placemark) {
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
  // The handle is locked under its lock and let go outside it.
  std::optional<fw::App> app;
  {
    std::lock_guard lock(APP_HANDLE.mutex);
    app = APP_HANDLE.value.lock();
  }
  if (app) send_fix_to_window(*app, *fix);
}

void on_office_ready(fw::App app) {
  // The fix is read under both locks, in the one order, so that a fix that
  // completes meanwhile is sent by one path or the other; it is sent once
  // both are released.
  std::optional<DeviceLocation> stored;
  {
    std::lock_guard ready(OFFICE_READY.mutex);
    OFFICE_READY.value = true;
    std::lock_guard latest(LATEST_FIX.mutex);
    stored = LATEST_FIX.value;
  }
  if (stored) send_fix_to_window(app, *stored);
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
