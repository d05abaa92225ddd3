#pragma once
// The async runtime: the blocking pool, where background work runs (an
// update check, a download, the login shell's question, the engine's launch),
// and a channel with a timed receive.
//
// The pool's threads grow on demand, so a job that waits never holds up
// another, and a runtime that was never asked for work has no thread. The
// framework stops the runtime when its event loop ends (`stop`); its
// destructor stops and joins all threads. Delays are the event loop's timers,
// never a sleeping job.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace tavo::fw {

// A multi-producer, multi-consumer queue. `close()` wakes every receiver; a
// receive on a closed, drained channel yields nothing. Sending to a closed
// channel drops the value and reports false, so a sender whose receiver has
// gone away is harmless.
//
// A channel made with a capacity applies back-pressure: `send` waits while the
// queue is full, so a fast producer (an engine flooding its output) cannot grow
// memory without bound. Capacity 0 means unbounded.
template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  bool send(T value) {
    {
      std::unique_lock lock(mutex_);
      if (capacity_ != 0) space_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      if (closed_) return false;
      queue_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    return take(lock);
  }

  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    if (capacity_ != 0) space_.notify_one();
    return value;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<T> queue_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Channels are shared between the sending and the receiving side.
template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <typename T>
ChannelPtr<T> make_channel(std::size_t capacity = 0) {
  return std::make_shared<Channel<T>>(capacity);
}

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `fn` on the blocking pool and returns a future for its result; an
  // exception that `fn` throws is kept in the future. A job handed over after
  // the runtime stopped never runs, and its future reports a broken promise.
  template <typename F>
  auto blocking(F fn) -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          promise->set_value();
        } else {
          promise->set_value(fn());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Requested when the application starts to quit (`request_stop`), and at
  // the latest when the runtime stops. A job that may wait long (for a child
  // process that does not answer, for a server) watches it and ends early,
  // so that the runtime's end does not wait for it.
  std::stop_token stop_token() const { return stopping_.get_token(); }

  // Asks the jobs that watch the stop token to end, and leaves the pool as it
  // is: the work that the quit itself still hands over runs.
  void request_stop() { stopping_.request_stop(); }

  // Ends the runtime: jobs that have not started never start, and the
  // threads leave once their current job ends. True when every thread has
  // left within `patience`; the runtime may then be destroyed, which joins
  // them at once. False when some job is still running: the runtime must then
  // outlive it, which in practice means it is never destroyed.
  bool stop(std::chrono::steady_clock::duration patience);

 private:
  void spawn_blocking(std::function<void()> job);

  std::stop_source stopping_;
  struct Blocking;
  std::unique_ptr<Blocking> blocking_;
};

}  // namespace tavo::fw
