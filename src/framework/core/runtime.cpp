#include "framework/core/runtime.hpp"

namespace tavo::fw {

// The blocking pool keeps the threads it made and starts a new one when every
// thread is busy, so a job never waits behind another job's wait.
struct Runtime::Blocking {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::function<void()>> jobs;
  std::vector<std::jthread> threads;
  std::size_t idle = 0;
  bool stopping = false;
  // Threads that have not yet left, for `stop`.
  std::size_t live = 0;
  std::condition_variable_any gone;

  void submit(std::function<void()> job) {
    std::lock_guard lock(mutex);
    if (stopping) return;
    jobs.push_back(std::move(job));
    if (idle == 0) {
      ++live;
      threads.emplace_back([this](std::stop_token st) { loop(st); });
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
      if (jobs.empty() || stopping) break;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        // Background work drops its errors.
      }
      // The job's captures go before the thread counts as idle again.
      job = nullptr;
      lock.lock();
    }
    --live;
    gone.notify_all();
  }

  // Queued jobs go without running; the threads leave after their current one.
  void end() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      dropped.swap(jobs);
    }
    ready.notify_all();
  }

  ~Blocking() {
    end();
    // Joining waits for a job still running, which is what a clean shutdown
    // wants; the threads are joined outside the lock they take to leave.
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mutex);
      all.swap(threads);
    }
    for (auto& t : all) t.request_stop();
  }
};

Runtime::Runtime() : blocking_(std::make_unique<Blocking>()) {}

bool Runtime::stop(std::chrono::steady_clock::duration patience) {
  stopping_.request_stop();
  blocking_->end();
  std::unique_lock lock(blocking_->mutex);
  return blocking_->gone.wait_for(lock, patience, [&] { return blocking_->live == 0; });
}

Runtime::~Runtime() {
  stopping_.request_stop();
  blocking_.reset();
}

void Runtime::spawn_blocking(std::function<void()> job) { blocking_->submit(std::move(job)); }

}  // namespace tavo::fw
