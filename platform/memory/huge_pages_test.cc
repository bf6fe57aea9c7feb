/*
 * Exercises the large-buffer allocator directly and then through HugePageString, whose growth and
 * moves depend on it. One test runs only under AddressSanitizer, as it needs the allocation to
 * come from that heap.
 */
#include "platform/memory/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>

namespace platform::memory {
namespace {

bool HugeAligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kHugePageSize == 0; }

TEST(HugePages, LargeAllocationsStartOnHugePagesAndHoldEveryByte) {
  // An exact fit, one byte over (4 MiB mapped), 5 MiB (6 MiB mapped) and 8 MiB + 1 (10 MiB
  // mapped).
  const size_t sizes[] = {kHugePageSize, kHugePageSize + 1, 5 << 20, (8 << 20) + 1};
  for (size_t n : sizes) {
    auto* p = static_cast<unsigned char*>(AllocateLarge(n));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(HugeAligned(p)) << n;
    std::memset(p, 0xA5, n);
    EXPECT_EQ(p[0], 0xA5);
    EXPECT_EQ(p[n - 1], 0xA5);
    FreeLarge(p, n);
  }
  // A size whose rounding up would wrap around is refused, not mapped short.
  for (size_t n : {SIZE_MAX, SIZE_MAX - kHugePageSize}) {
    // SIZE_MAX wraps and rounds to 0, less than n. The other size rounds without wrapping, but
    // leaves no room for the extra huge page.
    EXPECT_THROW(AllocateLarge(n), std::bad_alloc) << n;
  }
  // Below a huge page the memory is ordinary heap memory.
  auto* small = static_cast<char*>(AllocateLarge(1000));
  std::memset(small, 1, 1000);
  FreeLarge(small, 1000);
}

TEST(HugePages, TheSanitizerSeesAnOverrunOfALargeBuffer) {
  if (!kFromSanitizerHeap) GTEST_SKIP() << "only under AddressSanitizer";
  // The index written is the first byte past the end. In a mapping rounded up to 4 MiB the same
  // write would go unnoticed.
  EXPECT_DEATH(
      {
        auto* p = static_cast<volatile char*>(AllocateLarge(kHugePageSize + 1));
        p[kHugePageSize + 1] = 1;
      },
      "heap-buffer-overflow");
}

TEST(HugePages, StringKeepsItsBytesThroughGrowthAndMoves) {
  HugePageString s;
  s.reserve(4 << 20);
  EXPECT_TRUE(HugeAligned(s.data()));
  const size_t cap = s.capacity();
  // Fills the whole capacity, so that the next append has to reallocate.
  s.resize_and_overwrite(cap, [](char* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(i * 7);
    return n;
  });
  // Past its capacity it moves to a larger mapping, bytes and all.
  s.append("tail");
  ASSERT_EQ(s.size(), cap + 4);
  EXPECT_TRUE(HugeAligned(s.data()));
  for (size_t i : {size_t{0}, size_t{1}, cap / 2, cap - 1}) {
    ASSERT_EQ(s[i], static_cast<char>(i * 7)) << i;
  }
  EXPECT_EQ(std::string_view(s).substr(cap), "tail");
  const char* p = s.data();
  // The allocator is stateless, so the move takes over the buffer and the address stays the same.
  HugePageString moved = std::move(s);
  EXPECT_EQ(moved.data(), p);
  moved.erase(0, cap);
  EXPECT_EQ(std::string_view(moved), "tail");

  HugePageString small("short text");
  small.append(100, 'x');
  // 10 characters and 100 more.
  EXPECT_EQ(small.size(), 110u);
  EXPECT_EQ(small.substr(0, 5), "short");
}

}  // namespace
}  // namespace platform::memory
