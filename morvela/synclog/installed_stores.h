#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace morvela::synclog {

// Stores that start-up installs and every replay thread reads, one set per Stores type. Each
// thread keeps a copy, taken again only after a new installation, which the counter shows
// without the lock: a copy under the lock for every entry had all replay tasks meet on the lock
// and on the stores' reference counts.
template <typename Stores>
class InstalledStores {
 public:
  static void Set(Stores stores) {
    std::lock_guard lock(mu_);
    value() = std::move(stores);
    installation_.fetch_add(1, std::memory_order_release);
  }

  // The calling thread's copy of the installed stores (empty ones before any installation).
  static const Stores& ThreadCopy() {
    thread_local Stores copy;
    thread_local uint64_t copied = 0;
    if (installation_.load(std::memory_order_acquire) != copied) {
      std::lock_guard lock(mu_);
      copy = value();
      copied = installation_.load(std::memory_order_relaxed);
    }
    return copy;
  }

 private:
  // Never destroyed: replay threads may still read it while the process ends.
  static Stores& value() {
    static auto* v = new Stores();
    return *v;
  }

  static inline std::mutex mu_;
  static inline std::atomic<uint64_t> installation_{0};
};

}  // namespace morvela::synclog
