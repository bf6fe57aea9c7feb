#pragma once

// Memory for large buffers that are filled whole soon after they are made (a block file read,
// a block decoded). Where every first touch of a 4 KiB page is a fault of its own, filling such
// a buffer costs more in faults than in copying; on 2 MiB pages it takes a fault per 2 MiB.
//
// Allocations of at least kHugePageSize bytes are mapped on their own, start on a 2 MiB
// boundary, span whole 2 MiB pages and are advised to the kernel as huge-page memory (a hint: a
// kernel without transparent huge pages gives small ones). Smaller ones come from operator new.

#include <cstddef>
#include <string>

namespace platform::memory {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// Under AddressSanitizer large allocations come from its heap instead, with the same alignment:
// it sees overruns of its own heap only, and these buffers hold what is read from disk.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kFromSanitizerHeap = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kFromSanitizerHeap = true;
#else
inline constexpr bool kFromSanitizerHeap = false;
#endif
#else
inline constexpr bool kFromSanitizerHeap = false;
#endif

// n bytes as described above; throws std::bad_alloc when the memory cannot be had.
void* AllocateLarge(size_t n);
// Frees what AllocateLarge(n) gave, with the same n.
void FreeLarge(void* p, size_t n) noexcept;

// A standard allocator over AllocateLarge. Stateless: any two are equal, so containers move and
// swap their memory between each other freely.
template <class T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { FreeLarge(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte string whose large buffers are aligned huge-page memory.
using HugePageString = std::basic_string<char, std::char_traits<char>, HugePageAllocator<char>>;

}  // namespace platform::memory
