#pragma once

// Counts the heap allocations of a test binary, to show how much a run allocates and how large
// its largest block is. Include this header in exactly one source of a binary: it replaces the
// global operator new there (with malloc underneath, which sanitizers still watch).

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace wuzo_chain::cvm::vm::testing {

struct AllocCounters {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> largest{0};
};

inline AllocCounters& Allocs() {
  static AllocCounters c;
  return c;
}

// What was allocated since the probe was made.
class AllocProbe {
 public:
  AllocProbe() : start_(Allocs().bytes.load()) { Allocs().largest.store(0); }
  uint64_t Bytes() const { return Allocs().bytes.load() - start_; }
  uint64_t Largest() const { return Allocs().largest.load(); }

 private:
  uint64_t start_;
};

}  // namespace wuzo_chain::cvm::vm::testing

void* operator new(size_t n) {
  auto& c = wuzo_chain::cvm::vm::testing::Allocs();
  c.bytes.fetch_add(n, std::memory_order_relaxed);
  uint64_t seen = c.largest.load(std::memory_order_relaxed);
  while (n > seen && !c.largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
