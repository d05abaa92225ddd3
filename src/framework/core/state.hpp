#pragma once
// Managed state: records registered once before the event loop starts and
// looked up by type from any thread for the rest of the process.
//
// The registry itself is written only while the application is being
// assembled (one thread); after that it is read-only, so lookups need no lock.
// Each record guards its own fields. Registering a type twice, or looking up a
// type that was never registered, is a programming error and aborts.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeindex>
#include <unordered_map>

namespace tavo::fw {

class StateRegistry {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> record) {
    auto [it, inserted] = records_.emplace(std::type_index(typeid(T)), std::move(record));
    if (!inserted) {
      std::fprintf(stderr, "state of type %s is already managed\n", typeid(T).name());
      std::abort();
    }
  }

  template <typename T>
  T& get() const {
    T* p = try_get<T>();
    if (!p) {
      std::fprintf(stderr, "state of type %s is not managed\n", typeid(T).name());
      std::abort();
    }
    return *p;
  }

  template <typename T>
  T* try_get() const {
    auto it = records_.find(std::type_index(typeid(T)));
    return it == records_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace tavo::fw
