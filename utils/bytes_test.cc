/*
 * Pins the byte layouts of the integer codecs, the padding, the key builder of utils/leveldb.h and
 * the SHA3 digest to literal hex, so a change of format shows up as a failure. Writers are checked
 * through one table; readers are checked by round trips and by input that is too short or too
 * long.
 */
#include "utils/bytes.h"

#include <gtest/gtest.h>

#include <vector>

#include "utils/leveldb.h"

namespace utils {
namespace bytes_test {

// Being in the inner namespace, this hides utils::Hex for the calls below, so the expected text
// does not depend on the library's own encoder.
std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Each row: what an operation gave, the hex of its first bytes, its whole length, or the error.
TEST(Bytes, Table) {
  using platform::error::Result;
  // Wraps plain strings as results, so functions that cannot fail share a table with
  // LeveldbBuildKey, which can.
  auto ok = [](std::string s) -> Result<std::string> { return s; };
  const struct {
    const char* what;
    Result<std::string> got;
    // The key rows show a two-byte big-endian length before the key: "abc" gives 0003 and then
    // 616263. The longest key is therefore 65535 bytes, and an empty one is refused as well.
    const char* wantHex;  // of the first bytes
    size_t wantSize;
    const platform::error::Error* wantErr;
  } cases[] = {
      {"Uint64ToBytes(1)", ok(Uint64ToBytes(1)), "0100000000000000", 8, nullptr},
      {"Uint64ToBytes", ok(Uint64ToBytes(0x0102030405060708)), "0807060504030201", 8, nullptr},
      {"Uint64ToBytesByBigEndian(1)", ok(Uint64ToBytesByBigEndian(1)), "0000000000000001", 8,
       nullptr},
      {"Uint64ToBytesByBigEndian", ok(Uint64ToBytesByBigEndian(0x0102030405060708)),
       "0102030405060708", 8, nullptr},
      {"Int64ToBytes(-1)", ok(Int64ToBytes(-1)), "ffffffffffffffff", 8, nullptr},
      {"Int64ToBytes(min)", ok(Int64ToBytes(INT64_MIN)), "0000000000000080", 8, nullptr},
      {"Uint32ToBytes", ok(Uint32ToBytes(0xA1B2C3D4)), "d4c3b2a1", 4, nullptr},
      {"Uint16ToBytes", ok(Uint16ToBytes(0x1234)), "3412", 2, nullptr},
      {"Uint16ToBytesByBigEndian", ok(Uint16ToBytesByBigEndian(0x1234)), "1234", 2, nullptr},
      {"FullHighPositionZero n=4", ok(FullHighPositionZero("\x01\x02", 4)), "00000102", 4, nullptr},
      {"FullHighPositionZero n=2", ok(FullHighPositionZero("\x01\x02", 2)), "0102", 2, nullptr},
      {"FullHighPositionZero n=1", ok(FullHighPositionZero("\x01\x02", 1)), "0102", 2, nullptr},
      {"FullHighPositionZero empty", ok(FullHighPositionZero("", 3)), "000000", 3, nullptr},
      {"LeveldbBuildKey 0", LeveldbBuildKey(""), "", 0, &errKeySize},
      {"LeveldbBuildKey 3", LeveldbBuildKey("abc"), "0003616263", 5, nullptr},
      {"LeveldbBuildKey 65535", LeveldbBuildKey(std::string(65535, 'k')), "ffff6b", 65537, nullptr},
      {"LeveldbBuildKey 65536", LeveldbBuildKey(std::string(65536, 'k')), "", 0, &errKeySize},
  };
  for (const auto& c : cases) {
    // A row with an expected error stops here, because c.got then holds no string whose size or
    // bytes could be read.
    if (c.wantErr != nullptr) {
      ASSERT_FALSE(c.got) << c.what;
      EXPECT_EQ(c.got.error(), *c.wantErr) << c.what;  // the fixed value itself
      EXPECT_EQ(c.got.error().Text(), "invalid key size");
      continue;
    }
    ASSERT_TRUE(c.got) << c.what;
    EXPECT_EQ(c.got->size(), c.wantSize) << c.what;
    // The expected hex decides how many bytes are compared: "ffff6b" checks the first 3 bytes of a
    // 65537-byte key, and the size check above covers the rest of its length.
    EXPECT_EQ(Hex(c.got->substr(0, std::string_view(c.wantHex).size() / 2)), c.wantHex) << c.what;
  }
}

TEST(Bytes, Bytes2stringSharesTheBytes) {
  std::vector<uint8_t> b = {'h', 'i', 0, 0xff};
  std::string_view s = Bytes2string(b);
  EXPECT_EQ(static_cast<const void*>(s.data()), static_cast<const void*>(b.data()));
  // The explicit length is needed because the text holds a zero byte, at which a plain literal
  // would end after "hi".
  EXPECT_EQ(s, std::string_view("hi\0\xff", 4));
  EXPECT_TRUE(Bytes2string({}).empty());
}

TEST(Bytes, Sha3) {
  EXPECT_EQ(Hex(Hash_SHA3_256("")),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(Hex(Hash_SHA3_256("abc")),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Bytes, ReadersAndShortInput) {
  EXPECT_EQ(BytesToUint64(Uint64ToBytes(0xDEADBEEF01234567)), 0xDEADBEEF01234567u);
  // Seven bytes are one short of the width, so the answer is 0 and not a number made from the
  // bytes present.
  EXPECT_EQ(BytesToUint64(std::string(7, '\xff')), 0u);
  EXPECT_EQ(BytesToUint64(Uint64ToBytes(42) + "\x09"), 42u);  // 9 bytes: the first 8 count
  EXPECT_EQ(BytesToUint64(""), 0u);
  EXPECT_EQ(BytesToUint32(Uint32ToBytes(0x80000001)), 0x80000001u);
  EXPECT_EQ(BytesToUint32("\x01\x02\x03"), 0u);
  EXPECT_EQ(BytesToUint32(""), 0u);
  // Five bytes given by length, as the zeros would cut the literal short; the trailing 0xff must
  // not reach the value.
  EXPECT_EQ(BytesToUint32(std::string_view("\x01\x00\x00\x00\xff", 5)), 1u);
  // There is no signed reader, so a negative number comes back by casting the unsigned one.
  EXPECT_EQ(static_cast<int64_t>(BytesToUint64(Int64ToBytes(-12345))), -12345);
}

}  // namespace bytes_test
}  // namespace utils
