/*
 * Checks the store's helpers against tables of boundary values, file writes against a real
 * temporary directory, and the varint coding by encoding and decoding again. The expected numbers
 * sit on both sides of each threshold, so changing a limit in the helpers means changing the
 * tables as well.
 */
#include "wuzoim/filestore/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/varint.h"

namespace wuzoim::filestore {
namespace {

TEST(Util, DiskTokens) {
  struct {
    int procs, want;
  } cases[] = {{1, 4}, {2, 4}, {12, 12}, {16, 16}, {24, 16}, {32, 16}, {33, 16}, {48, 24}};
  for (auto c : cases) EXPECT_EQ(DiskTokensFor(c.procs), c.want) << c.procs;
  // The real processor count varies by machine, so only the lower bound that DiskTokensFor
  // guarantees is tested.
  EXPECT_GE(dios().Size(), 4);
}

TEST(Util, DynamicBlockSize) {
  struct {
    int retention;
    int64_t maxBytes;
    bool encrypted;
    uint64_t want;
  } cases[] = {
      {0, 127999, false, 32000},      {0, 128000, false, 4194304}, {0, 33554431, false, 8388608},
      {0, 1000000000, true, 2097152}, {0, 0, false, 8388608},      {1, 0, false, 4194304},
      {2, 0, false, 4194304},         {0, 0, true, 2097152},
  };
  for (auto c : cases) {
    EXPECT_EQ(dynBlkSize(c.retention, c.maxBytes, c.encrypted), c.want) << c.maxBytes;
  }
}

TEST(Util, FriendlyBytesAndTimestamps) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {512, "512 B"},
               {1023, "1023 B"},     {1024, "1.00 KB"},
               {1536, "1.50 KB"},    {1048575, "1023.99 KB"},
               {8388608, "8.00 MB"}, {int64_t{1} << 60, "1.00 EB"}};
  // 1048575 is 1023 KB and 1023 bytes; 1023 * 100 / 1024 truncates to 99, so it stays 1023.99 KB.
  for (auto c : cases) EXPECT_EQ(friendlyBytes(c.n), c.want) << c.n;
  EXPECT_EQ(timestampNormalized(Time{}), 0);
  EXPECT_EQ(timestampNormalized(Time{} + std::chrono::nanoseconds(1)), 1);
}

TEST(Util, WriteFiles) {
  std::string dir = platform::testenv::TempDir("util");
  const uint8_t data[] = {'a', 'b', 'c'};
  for (bool sync : {false, true}) {
    std::string p = dir + (sync ? "/s" : "/n");
    ASSERT_TRUE(writeFileWithOptionalSync(sync, p, data, 0600).ok());
    ASSERT_TRUE(writeFileWithOptionalSync(sync, p, std::span(data, 1), 0600).ok());  // truncates
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The parent directory does not exist, so open fails with ENOENT even though it may create the
  // file.
  auto err = writeFileWithSync(dir + "/missing/x", data, 0600);
  EXPECT_TRUE(IsNotExist(err));
}

// 127 is the largest value of one byte, 128 the first of two, and the all-ones value takes ten.
// The signed form interleaves the signs: 0, -1 and 1 become 0, 1 and 2, so small negative numbers
// stay short.
TEST(Util, Varints) {
  std::string b;
  for (uint64_t v : {uint64_t{0}, uint64_t{127}, uint64_t{128}, ~uint64_t{0}}) {
    b.clear();
    AppendUvarint(b, v);
    auto r = Uvarint(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(r.n, int(b.size()));
  }
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{1}, INT64_MIN, INT64_MAX}) {
    b.clear();
    AppendVarint(b, v);
    EXPECT_EQ(Varint(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())).value, v);
  }
  // Nine bytes carry 63 bits, so the tenth may only add the value 1; a 2 there overflows.
  const uint8_t overflow10[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02};
  EXPECT_LT(Uvarint(overflow10).n, 0);
  // The tenth byte still announces another, which is refused whatever it holds.
  const uint8_t eleven[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_LT(Uvarint(eleven).n, 0);
  // Both bytes announce a successor, so the input ends too early and the count is 0, not negative.
  const uint8_t truncated[] = {0x80, 0x80};
  EXPECT_EQ(Uvarint(truncated).n, 0);
}

}  // namespace
}  // namespace wuzoim::filestore
