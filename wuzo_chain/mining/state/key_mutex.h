#pragma once

// One mutex per key, made on the key's first use and never removed, so that work on one key
// (a sender's address) is serialised while other keys go on.

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace wuzo_chain::mining {

template <class K>
class KeyMutex {
 public:
  // Locks the key's mutex and gives the function that unlocks it. Equal keys share one mutex.
  std::function<void()> Lock(const K& key) {
    std::mutex* m;
    {
      std::lock_guard lock(mu_);
      auto& slot = mutexes_[key];
      if (!slot) slot = std::make_unique<std::mutex>();
      m = slot.get();
    }
    m->lock();
    return [m] { m->unlock(); };
  }

  size_t Keys() const {
    std::lock_guard lock(mu_);
    return mutexes_.size();
  }

 private:
  mutable std::mutex mu_;
  std::map<K, std::unique_ptr<std::mutex>> mutexes_;
};

}  // namespace wuzo_chain::mining
