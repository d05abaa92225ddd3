// The location service on GeoClue 2 (libgeoclue), whose objects live on the
// system bus and whose answers arrive on the event loop.

#include <geoclue.h>

#include <optional>
#include <string_view>
#include <utility>

#include "framework/gtk/gobject.hpp"
#include "framework/gtk/location/location.hpp"

namespace tavo::fw {

namespace {

constexpr const char* kBusName = "org.freedesktop.GeoClue2";
constexpr const char* kManagerPath = "/org/freedesktop/GeoClue2/Manager";

// One one-shot request. Every pending call holds a reference through a boxed
// shared pointer, so the request outlives its last answer; once it has ended,
// late answers find it finished and do nothing.
struct Request {
  LocationService::FixDone done;
  GObjectPtr<GCancellable> cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  GObjectPtr<GClueClient> client;
  SignalConnection updated;
  guint timeout = 0;
  bool locating = false;  // a location object is being read
  bool finished = false;
  std::weak_ptr<LocationService::Impl> owner;
};

using RequestPtr = std::shared_ptr<Request>;

gpointer box(const RequestPtr& r) { return new RequestPtr(r); }

RequestPtr unbox(gpointer data) {
  auto* boxed = static_cast<RequestPtr*>(data);
  RequestPtr r = std::move(*boxed);
  delete boxed;
  return r;
}

// Whether an error says that there is nobody to ask at all: no system bus, or
// no GeoClue on it that the bus could start.
bool no_service(const GError* e) {
  if (!e) return false;
  if (e->domain == G_DBUS_ERROR) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
           e->code == G_DBUS_ERROR_FILE_NOT_FOUND;
  }
  if (e->domain == G_IO_ERROR) {
    return e->code != G_IO_ERROR_CANCELLED && e->code != G_IO_ERROR_TIMED_OUT &&
           e->code != G_IO_ERROR_DBUS_ERROR;
  }
  return false;
}

// Whether an error is the service's no: the user, or the system's rules, do
// not let this application know the location.
bool refusal(const GError* e) {
  return e && ((e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_ACCESS_DENIED) ||
               (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_PERMISSION_DENIED) ||
               (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_DBUS_ERROR && e->message &&
                std::string_view(e->message).find("AccessDenied") != std::string_view::npos));
}

void stopped(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  GError* error = nullptr;
  gclue_client_call_stop_finish(GCLUE_CLIENT(source), result, &error);
  GErrorPtr owned(error);  // a client that is already gone is stopped as well
  GObjectPtr<GClueClient>::adopt(static_cast<GClueClient*>(data));  // the call's reference
}

}  // namespace

struct LocationService::Impl {
  std::string desktop_id;
  std::chrono::milliseconds limit;
  RequestPtr current;
  GObjectPtr<GClueManager> manager;
  SignalConnection accuracy_changed;
  Changed changed;
  bool watching = false;
};

namespace {

void finish(const RequestPtr& r, FixOutcome outcome, Coordinates where = {}) {
  if (r->finished) return;
  r->finished = true;
  if (r->timeout) g_source_remove(std::exchange(r->timeout, 0));
  r->updated.disconnect();
  g_cancellable_cancel(r->cancellable.get());
  if (r->client) {
    // GeoClue keeps a started client running until it is told to stop; the
    // call carries its own reference to the proxy, since the request goes now.
    GClueClient* client = r->client.release();
    gclue_client_call_stop(client, nullptr, stopped, client);
  }
  if (auto owner = r->owner.lock(); owner && owner->current == r) owner->current.reset();
  // Last, so that the answer may start the next request at once.
  if (auto done = std::exchange(r->done, nullptr)) {
    try {
      done(outcome, where);
    } catch (...) {
      // Background work drops its errors; nothing unwinds into GLib.
    }
  }
}

gboolean timed_out(gpointer data) noexcept {
  auto r = *static_cast<RequestPtr*>(data);
  r->timeout = 0;  // this source ends with this call
  finish(r, FixOutcome::no_fix);
  return G_SOURCE_REMOVE;
}

void free_box(gpointer data) noexcept { delete static_cast<RequestPtr*>(data); }

void location_read(GObject*, GAsyncResult* result, gpointer data) noexcept {
  RequestPtr r = unbox(data);
  GError* error = nullptr;
  auto location =
      GObjectPtr<GClueLocation>::adopt(gclue_location_proxy_new_for_bus_finish(result, &error));
  GErrorPtr owned(error);
  if (r->finished) return;
  if (!location) return finish(r, FixOutcome::no_fix);
  finish(r, FixOutcome::fix,
         Coordinates{gclue_location_get_latitude(location.get()),
                     gclue_location_get_longitude(location.get())});
}

void location_updated(GClueClient*, const char*, const char* new_path, gpointer data) noexcept {
  auto* request = static_cast<Request*>(data);
  // Only the first location counts: this is a one-shot request.
  if (request->finished || request->locating || !new_path || g_strcmp0(new_path, "/") == 0) return;
  request->locating = true;
  auto owner = request->owner.lock();
  if (!owner || owner->current.get() != request) return;
  gclue_location_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, kBusName, new_path,
                                   request->cancellable.get(), location_read, box(owner->current));
}

void started(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  RequestPtr r = unbox(data);
  GError* error = nullptr;
  gboolean ok = gclue_client_call_start_finish(GCLUE_CLIENT(source), result, &error);
  GErrorPtr owned(error);
  // A refusal by the agent ends here: the user said no, or nobody could ask.
  if (!ok && !r->finished)
    finish(r, refusal(owned.get()) ? FixOutcome::refused : FixOutcome::no_fix);
}

void client_made(GObject*, GAsyncResult* result, gpointer data) noexcept {
  RequestPtr r = unbox(data);
  GError* error = nullptr;
  auto client = GObjectPtr<GClueClient>::adopt(gclue_client_proxy_create_finish(result, &error));
  GErrorPtr owned(error);
  if (r->finished) {
    if (client) {
      GClueClient* c = client.release();
      gclue_client_call_stop(c, nullptr, stopped, c);
    }
    return;
  }
  if (!client)
    return finish(r, no_service(owned.get()) ? FixOutcome::no_service
                     : refusal(owned.get())  ? FixOutcome::refused
                                             : FixOutcome::no_fix);
  r->client = std::move(client);
  r->updated = connect(r->client.get(), "location-updated", location_updated, r.get());
  gclue_client_call_start(r->client.get(), r->cancellable.get(), started, box(r));
}

void accuracy_changed(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* impl = static_cast<LocationService::Impl*>(data);
  if (!impl->changed) return;
  try {
    impl->changed();
  } catch (...) {
  }
}

void manager_made(GObject*, GAsyncResult* result, gpointer data) noexcept {
  auto* weak = static_cast<std::weak_ptr<LocationService::Impl>*>(data);
  auto impl = weak->lock();
  delete weak;
  GError* error = nullptr;
  auto manager =
      GObjectPtr<GClueManager>::adopt(gclue_manager_proxy_new_for_bus_finish(result, &error));
  GErrorPtr owned(error);
  if (!impl || !manager) return;
  impl->manager = std::move(manager);
  impl->accuracy_changed = connect(impl->manager.get(), "notify::available-accuracy-level",
                                   accuracy_changed, impl.get());
}

}  // namespace

LocationService::LocationService(std::string desktop_id, std::chrono::milliseconds limit)
    : impl_(std::make_shared<Impl>()) {
  impl_->desktop_id = std::move(desktop_id);
  impl_->limit = limit;
}

LocationService::~LocationService() {
  impl_->accuracy_changed.disconnect();
  if (auto r = impl_->current) finish(r, FixOutcome::no_fix);
}

void LocationService::request(FixDone done) {
  if (impl_->current) return;
  auto r = std::make_shared<Request>();
  r->done = std::move(done);
  r->owner = impl_;
  impl_->current = r;
  r->timeout = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(impl_->limit.count()),
                                  timed_out, box(r), free_box);
  gclue_client_proxy_create(impl_->desktop_id.c_str(), GCLUE_ACCURACY_LEVEL_CITY,
                            r->cancellable.get(), client_made, box(r));
}

void LocationService::watch(Changed changed) {
  impl_->changed = std::move(changed);
  if (impl_->watching) return;
  impl_->watching = true;
  gclue_manager_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE, kBusName,
                                  kManagerPath, nullptr, manager_made,
                                  new std::weak_ptr<Impl>(impl_));
}

}  // namespace tavo::fw
