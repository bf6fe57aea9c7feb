#include "platform/compress/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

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

// Every code path (the folding one from 1024 bytes on, in blocks of 256), at every alignment and
// tail length, and extended piece by piece.
TEST(Crc32cTest, PathsAgreeAndExtend) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(100000 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len : {0,    1,    7,    8,    9,    15,    63,    64,    1000,  1023,  1024,
                       1025, 1279, 1280, 1281, 4096, 12287, 12288, 12301, 65536, 100000}) {
      std::span<const uint8_t> s(buf.data() + start, len);
      const uint32_t whole = Crc32c(s);
      ASSERT_EQ(Crc32cPortable(s), whole) << start << " " << len;
      const size_t cut = len / 3;
      EXPECT_EQ(Crc32c(s.subspan(cut), Crc32c(s.first(cut))), whole);
    }
  }
}

}  // namespace crc32c_test
}  // namespace platform::compress
