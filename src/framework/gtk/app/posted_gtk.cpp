// Work posted to the main loop (App::post, App::post_after), and its end with
// the loop.

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "framework/gtk/app/app_core_gtk.hpp"

namespace tavo::fw {

namespace {
struct Posted {
  std::function<void()> fn;
  WeakApp app;
  std::shared_ptr<PostedWork> list;
  GSource* source = nullptr;
};

gboolean run_posted(gpointer data) noexcept {
  auto* p = static_cast<Posted*>(data);
  // Work for an application that has ended is not done.
  if (!p->app.lock()) return G_SOURCE_REMOVE;
  try {
    p->fn();
  } catch (...) {
    // Work posted to the main thread reports its own errors; nothing may
    // unwind into GLib.
  }
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) noexcept {
  auto* p = static_cast<Posted*>(data);
  {
    std::lock_guard lock(p->list->mutex);
    p->list->waiting.erase(p->source);
  }
  delete p;
}

// Attaches `source` with `fn` to the main loop, unless the loop has ended;
// then `fn` is dropped here and never runs.
void attach_posted(WeakApp app, const std::shared_ptr<PostedWork>& list, GSource* source,
                   std::function<void()> fn) {
  auto* posted = new Posted{std::move(fn), std::move(app), list, source};
  g_source_set_callback(source, run_posted, posted, free_posted);
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  std::unique_lock lock(list->mutex);
  if (list->ended) {
    lock.unlock();
    g_source_unref(source);  // frees `posted` through free_posted
    return;
  }
  // Attached under the lock, so that the source is known before it can run
  // and its end (which takes the lock) can forget it.
  list->waiting.insert(source);
  g_source_attach(source, nullptr);
  lock.unlock();
  g_source_unref(source);  // the main context holds it now
}

}  // namespace

void App::post(std::function<void()> fn) const {
  // An idle source at default priority: work posted from the main thread runs
  // after the current handler, and sources of one priority run in order.
  attach_posted(weak(), core_->posted, g_idle_source_new(), std::move(fn));
}

void App::post_after(std::chrono::milliseconds delay, std::function<void()> fn) const {
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), 0, std::numeric_limits<guint>::max()));
  attach_posted(weak(), core_->posted, g_timeout_source_new(ms), std::move(fn));
}

void end_posted_work(PostedWork& list) {
  std::unordered_set<GSource*> waiting;
  {
    std::lock_guard lock(list.mutex);
    list.ended = true;
    waiting.swap(list.waiting);
  }
  // Each source is still attached: it leaves the list only when it ends.
  for (GSource* source : waiting) g_source_destroy(source);
}

}  // namespace tavo::fw
