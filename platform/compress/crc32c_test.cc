#include "platform/compress/crc32c.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string_view>
#include <vector>

#include "platform/compress/internal.h"

namespace platform::compress {
namespace crc32c_test {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Crc32cTest, PublishedVectors) {
  std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
  for (int i = 0; i < 32; ++i) {
    up[i] = static_cast<uint8_t>(i);
    down[i] = static_cast<uint8_t>(31 - i);
  }
  const struct {
    std::span<const uint8_t> data;
    uint32_t want;
  } cases[] = {
      {Bytes(""), 0},       {Bytes("123456789"), 0xe3069283u},
      {zeros, 0x8a9136aau}, {ones, 0x62a8ab43u},
      {up, 0x46dd794eu},    {down, 0x113fdb5cu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Crc32c(c.data), c.want);
    EXPECT_EQ(Crc32cPortable(c.data), c.want);
  }
}

// Lengths that reach every code path: the folding one from 1024 bytes on, in blocks of 256, and
// from 7168 bytes on units of that size shared between folding and crc32 lanes, with every kind
// of remainder after them.
constexpr size_t kLengths[] = {0,     1,     7,     8,     9,     15,    63,    64,
                               1000,  1023,  1024,  1025,  1279,  1280,  1281,  4096,
                               7167,  7168,  7169,  8191,  8192,  12287, 12288, 12301,
                               14335, 14336, 14337, 15360, 21504, 22000, 65536, 100000};

// Every code path at every alignment and tail length, and extended piece by piece.
TEST(Crc32cTest, PathsAgreeAndExtend) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(100000 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len : kLengths) {
      std::span<const uint8_t> s(buf.data() + start, len);
      const uint32_t whole = Crc32c(s);
      ASSERT_EQ(Crc32cPortable(s), whole) << start << " " << len;
      const size_t cut = len / 3;
      EXPECT_EQ(Crc32c(s.subspan(cut), Crc32c(s.first(cut))), whole);
    }
  }
}

// The copying form gives the same checksum, extended from a running value, and writes exactly
// the source's bytes, at any alignment of either side.
TEST(Crc32cTest, CopyWithCrc) {
  std::mt19937 rng(9);
  std::vector<uint8_t> src(100000 + 16);
  for (auto& b : src) b = static_cast<uint8_t>(rng());
  constexpr size_t kGuard = 64;
  for (size_t start : {0, 5}) {
    for (size_t dstStart : {0, 3}) {
      for (size_t len : kLengths) {
        const std::span<const uint8_t> s(src.data() + start, len);
        std::vector<uint8_t> dst(len + 2 * kGuard + dstStart, 0xa5);
        const uint32_t seed = Crc32c(Bytes("running"));
        ASSERT_EQ(detail::CopyWithCrc32c(s, dst.data() + kGuard + dstStart, seed),
                  Crc32cPortable(s, seed))
            << start << " " << dstStart << " " << len;
        EXPECT_TRUE(std::equal(s.begin(), s.end(), dst.begin() + kGuard + dstStart)) << len;
        const auto untouched = [](uint8_t b) { return b == 0xa5; };
        EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + kGuard + dstStart, untouched)) << len;
        EXPECT_TRUE(std::all_of(dst.end() - kGuard, dst.end(), untouched)) << len;
      }
    }
  }
}

}  // namespace crc32c_test
}  // namespace platform::compress
