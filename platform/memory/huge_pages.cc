/*
 * Hands out and takes back memory for large buffers. The size alone picks the route, plain heap,
 * sanitizer heap or a mapping of its own, so a buffer must be freed with the size it was allocated
 * with.
 */
#include "platform/memory/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>

namespace platform::memory {

namespace {

// Relies on kHugePageSize being a power of two: 2 MiB + 1 gives 4 MiB. Near SIZE_MAX the sum wraps
// round to a small result.
size_t WholeHugePages(size_t n) { return (n + kHugePageSize - 1) & ~(kHugePageSize - 1); }

}  // namespace

void* AllocateLarge(size_t n) {
  if (n < kHugePageSize) return ::operator new(n);
  const size_t len = WholeHugePages(n);
  // The first test catches that wrap, the second keeps room for the extra huge page in span.
  if (len < n || len > SIZE_MAX - kHugePageSize) throw std::bad_alloc();
  if constexpr (kFromSanitizerHeap) {
    return ::operator new (n, std::align_val_t{kHugePageSize});
  }
  // mmap aligns to small pages only: map one huge page more and give back the ends, so that
  // what is kept starts on a 2 MiB boundary.
  const size_t span = len + kHugePageSize;
  void* got = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<uintptr_t>(got);
  // With base 4 KiB past a boundary, 2 MiB - 4 KiB is given back in front and 4 KiB behind.
  const uintptr_t start = (base + kHugePageSize - 1) & ~(uintptr_t{kHugePageSize} - 1);
  if (start > base) ::munmap(got, start - base);
  if (const uintptr_t end = base + span; end > start + len) {
    ::munmap(reinterpret_cast<void*>(start + len), end - (start + len));
  }
  (void)::madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void FreeLarge(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  if (n < kHugePageSize) {
    ::operator delete(p);
    return;
  }
  if constexpr (kFromSanitizerHeap) {
    ::operator delete (p, std::align_val_t{kHugePageSize});
    return;
  }
  ::munmap(p, WholeHugePages(n));
}

}  // namespace platform::memory
