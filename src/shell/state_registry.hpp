// Process-wide managed states, looked up by type.
//
//   registry.manage(std::make_shared<ListeningState>());
//   if (auto* listening = registry.try_get<ListeningState>()) { ... }
//
// Thread safety: any thread. Registration happens during start-up on the main thread; lookups
// from commands and tasks take a shared lock for the length of one map lookup.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace olvarn::shell {

class StateRegistry {
 public:
  // Registers a state. Returns false (and keeps the first) when one of that type exists.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }

  // The state of type T, or null when it has not been registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace olvarn::shell
