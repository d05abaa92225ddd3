#include "framework/core/runtime.hpp"

#include <algorithm>

namespace tavo::fw {

// The blocking pool keeps idle threads for a while and starts a new one when
// every thread is busy, so a job never waits behind another job's wait.
struct Runtime::Blocking {
  explicit Blocking(Live& l) : live(l) {}
  Live& live;
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::function<void()>> jobs;
  std::vector<std::jthread> threads;
  std::size_t idle = 0;
  bool stopping = false;

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    jobs.push_back(std::move(job));
    if (idle == 0) {
      live.enter();
      threads.emplace_back([this](std::stop_token st) {
        loop(st);
        live.leave();
      });
    } else {
      ready.notify_one();
    }
  }

  void loop(std::stop_token st) {
    std::unique_lock lock(mutex);
    while (true) {
      ++idle;
      ready.wait(lock, st, [&] { return stopping || !jobs.empty(); });
      --idle;
      if (jobs.empty()) return;  // stopping
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Background work drops its errors.
      }
      lock.lock();
    }
  }

  ~Blocking() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    ready.notify_all();
    // Threads may still be inside a long job; joining waits for them, which is
    // what a clean shutdown wants. Jobs queued after stopping never start.
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mutex);
      all.swap(threads);
    }
    for (auto& t : all) t.request_stop();
  }
};

Runtime::Runtime(std::size_t workers) : blocking_(std::make_unique<Blocking>(live_)) {
  if (workers == 0) workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    live_.enter();
    workers_.emplace_back([this](std::stop_token st) {
      worker_loop(st);
      live_.leave();
    });
  }
}

bool Runtime::stop(std::chrono::steady_clock::duration patience) {
  for (auto& w : workers_) w.request_stop();
  {
    // Taking the lock orders the stop before any worker's next look at the
    // queue, so none sleeps through the notification.
    std::lock_guard lock(mutex_);
    tasks_.clear();
  }
  ready_.notify_all();
  {
    std::lock_guard lock(blocking_->mutex);
    blocking_->stopping = true;
    blocking_->jobs.clear();
  }
  blocking_->ready.notify_all();
  std::unique_lock lock(live_.mutex);
  return live_.gone.wait_for(lock, patience, [&] { return live_.count == 0; });
}

Runtime::~Runtime() {
  for (auto& w : workers_) w.request_stop();
  ready_.notify_all();
  workers_.clear();  // joins
  blocking_.reset();
}

void Runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void Runtime::spawn_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

void Runtime::sleep(std::chrono::steady_clock::duration d) {
  blocking([d] { std::this_thread::sleep_for(d); }).wait();
}

void Runtime::worker_loop(std::stop_token st) {
  std::unique_lock lock(mutex_);
  while (true) {
    ready_.wait(lock, st, [&] { return !tasks_.empty(); });
    if (st.stop_requested()) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Background work drops its errors.
    }
    lock.lock();
  }
}

}  // namespace tavo::fw
