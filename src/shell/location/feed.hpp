#pragma once
// The device location feed: fixes from the system's location service, turned
// into place names by reverse geocoding, kept, and handed to the office page
// once the office is ready.
//
// The feed's state is process-wide, each item behind its own mutex:
// LATEST_FIX (the last fix with a town), OFFICE_READY (set once, never
// reset), APP_HANDLE and LOCATION_HOLDER (the location service and the
// geocoder). Only `on_office_ready` holds two locks at once, always
// OFFICE_READY before LATEST_FIX.

#include <optional>

#include "framework/gtk/app/app.hpp"
#include "shell/location/device_location.hpp"

namespace tavo::location {

// Starts the feed. Called once by the set-up hook, on the main thread; it
// returns at once and never fails visibly. The first request goes out after
// the hook has returned, so the window never waits for the service.
void start(fw::App app);

// Ends the feed when the application quits (main thread): the service, with
// any request it has pending, and the application's handle go, so that the
// feed holds nothing of the application after its loop.
void stop();

// Marks the office ready and sends the stored fix, if any. Called by the
// engine supervisor 1.5 s after the main window was sent to the office.
void on_office_ready(fw::App app);

// Delivers a fix to the office page in the "main" web view; nothing happens
// without that view.
void send_fix_to_window(fw::App app, const DeviceLocation& fix);

// --- the steps of a fix, exposed for the feed's own parts ---------------

// A new fix from the location service (main thread): checked, then geocoded
// unless a lookup is already in flight.
void on_new_fix(fw::App app, double latitude, double longitude);

// The geocoder's answer for the raw coordinates of a fix (main thread).
void on_geocoded(const std::optional<Placemark>& placemark, double latitude, double longitude);

}  // namespace tavo::location
