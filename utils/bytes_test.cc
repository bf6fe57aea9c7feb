#include "utils/bytes.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

TEST(Bytes, Codecs) {
  const struct {
    std::string got;
    const char* want;
  } cases[] = {
      {Uint64ToBytes(1), "0100000000000000"},
      {Uint64ToBytes(0x0102030405060708), "0807060504030201"},
      {Uint64ToBytesByBigEndian(1), "0000000000000001"},
      {Uint64ToBytesByBigEndian(0x0102030405060708), "0102030405060708"},
      {Int64ToBytes(-1), "ffffffffffffffff"},
      {Int64ToBytes(INT64_MIN), "0000000000000080"},
      {Uint32ToBytes(0xA1B2C3D4), "d4c3b2a1"},
      {Uint16ToBytes(0x1234), "3412"},
      {Uint16ToBytesByBigEndian(0x1234), "1234"},
      {FullHighPositionZero("\x01\x02", 4), "00000102"},
      {FullHighPositionZero("\x01\x02", 2), "0102"},
      {FullHighPositionZero("\x01\x02", 1), "0102"},
      {FullHighPositionZero("", 3), "000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(c.got), c.want);
}

TEST(Bytes, ReadersAndShortInput) {
  EXPECT_EQ(BytesToUint64(Uint64ToBytes(0xDEADBEEF01234567)), 0xDEADBEEF01234567u);
  EXPECT_EQ(BytesToUint64(std::string(7, '\xff')), 0u);
  EXPECT_EQ(BytesToUint64(Uint64ToBytes(42) + "\x09"), 42u);  // 9 bytes: the first 8 count
  EXPECT_EQ(BytesToUint64(""), 0u);
  EXPECT_EQ(BytesToUint32(Uint32ToBytes(0x80000001)), 0x80000001u);
  EXPECT_EQ(BytesToUint32("\x01\x02\x03"), 0u);
  EXPECT_EQ(BytesToUint32(""), 0u);
  EXPECT_EQ(BytesToUint32(std::string_view("\x01\x00\x00\x00\xff", 5)), 1u);
  EXPECT_EQ(static_cast<int64_t>(BytesToUint64(Int64ToBytes(-12345))), -12345);
}

}  // namespace
}  // namespace utils
