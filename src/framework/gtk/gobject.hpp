#pragma once
// Ownership helpers for GLib and GObject values. Only framework files include
// this header: it is the one place where GLib's reference counting meets C++.
//
// `GObjectPtr<T>` owns exactly one reference. `adopt` takes over a reference
// that the caller already owns (a `_new` constructor's result, a "transfer
// full" return); `retain` takes an extra reference on a borrowed pointer.

#include <glib-object.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "framework/core/error.hpp"

namespace tavo::fw {

template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) { return GObjectPtr(p); }
  static GObjectPtr retain(T* p) {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() { reset(); }

  void reset() {
    if (p_) g_object_unref(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit GObjectPtr(T* p) : p_(p) {}
  T* p_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GBytesDeleter {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesDeleter>;

// An owner for any other value that one function frees or unrefs:
// `std::unique_ptr<GUri, FreeWith<g_uri_unref>>`.
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// Turns a GError into the framework's error value at the boundary.
inline Error to_error(GError* e, const char* fallback = "Unknown error.") {
  GErrorPtr owned(e);
  return Error{owned ? std::string(owned->message) : std::string(fallback)};
}

// A signal connection that disconnects itself when it goes out of scope, so a
// handler never outlives the object it touches. The instance is held weakly:
// if the instance was finalised first, there is nothing left to disconnect.
class SignalConnection {
 public:
  SignalConnection() = default;
  SignalConnection(gpointer instance, gulong id) : id_(id) { g_weak_ref_init(&ref_, instance); }
  SignalConnection(SignalConnection&& o) noexcept : id_(std::exchange(o.id_, 0)) {
    g_weak_ref_init(&ref_, nullptr);
    if (id_) {
      gpointer p = g_weak_ref_get(&o.ref_);
      g_weak_ref_set(&ref_, p);
      if (p) g_object_unref(p);
    }
  }
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      id_ = std::exchange(o.id_, 0);
      gpointer p = g_weak_ref_get(&o.ref_);
      g_weak_ref_set(&ref_, p);
      if (p) g_object_unref(p);
    }
    return *this;
  }
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  ~SignalConnection() {
    disconnect();
    g_weak_ref_clear(&ref_);
  }
  // Gives the connection up without disconnecting it, for a handler that
  // stays for the rest of the instance's life (whose data lives as long).
  void release() {
    id_ = 0;
    g_weak_ref_set(&ref_, nullptr);
  }
  void disconnect() {
    if (!id_) return;
    if (gpointer p = g_weak_ref_get(&ref_)) {
      g_signal_handler_disconnect(p, id_);
      g_object_unref(p);
    }
    id_ = 0;
  }

 private:
  GWeakRef ref_{};
  gulong id_ = 0;
};

// A GLib source (a timeout, an idle call) that its holder owns: it is removed
// when it is replaced, cleared or its holder goes. The source's own callback
// calls `ended()` before it returns G_SOURCE_REMOVE, so that an id GLib has
// already dropped is never removed again.
class OwnedSource {
 public:
  OwnedSource() = default;
  OwnedSource(const OwnedSource&) = delete;
  OwnedSource& operator=(const OwnedSource&) = delete;
  ~OwnedSource() { clear(); }
  void set(guint id) {
    clear();
    id_ = id;
  }
  void clear() {
    if (id_) g_source_remove(std::exchange(id_, 0));
  }
  void ended() { id_ = 0; }
  explicit operator bool() const { return id_ != 0; }

 private:
  guint id_ = 0;
};
// What a signal handler must look like, as far as C++ can tell without the
// signal's own description: a plain function (a lambda without captures
// converts to one), noexcept because nothing may unwind into GLib, taking the
// emitting object first and the user data last.
template <typename F>
struct SignalHandler : std::false_type {};
template <typename R, typename First, typename... Rest>
struct SignalHandler<R (*)(First, Rest...) noexcept>
    // The tuple starts with a stand-in so that it is never empty; its last
    // element is the handler's last parameter.
    : std::bool_constant<
          std::is_pointer_v<First> && sizeof...(Rest) >= 1 &&
          std::is_same_v<std::tuple_element_t<sizeof...(Rest), std::tuple<void, Rest...>>,
                         gpointer>> {};

// Connects a signal to a C callback with user data; returns the RAII handle.
template <typename Instance, typename Callback>
SignalConnection connect(Instance* instance, const char* signal, Callback cb, gpointer data) {
  using Handler = decltype(+cb);
  static_assert(SignalHandler<Handler>::value,
                "a signal handler is a noexcept function (Instance*, ..., gpointer)");
  gulong id = g_signal_connect(instance, signal, G_CALLBACK(+cb), data);
  return SignalConnection(instance, id);
}

// The same for user data that the connection owns: GLib deletes it when the
// handler is disconnected or the instance is finalised, whichever comes
// first, so the data lives exactly as long as the handler can run.
template <typename Instance, typename Callback, typename Data>
SignalConnection connect(Instance* instance, const char* signal, Callback cb,
                         std::unique_ptr<Data> data) {
  using Handler = decltype(+cb);
  static_assert(SignalHandler<Handler>::value,
                "a signal handler is a noexcept function (Instance*, ..., gpointer)");
  gulong id = g_signal_connect_data(
      instance, signal, G_CALLBACK(+cb), data.release(),
      [](gpointer p, GClosure*) noexcept { delete static_cast<Data*>(p); }, GConnectFlags{});
  return SignalConnection(instance, id);
}

}  // namespace tavo::fw
