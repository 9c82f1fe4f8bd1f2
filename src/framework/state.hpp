#pragma once
// Shared state by type: registered once at start-up, looked up by commands and handlers.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace pv {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. Returns false (and keeps the old one) when a state
  // of that type is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)))
        .second;
  }

  // The state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace pv
