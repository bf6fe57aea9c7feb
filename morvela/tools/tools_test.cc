#include "morvela/tools/tools.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace morvela::tools {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Tools, HashKeyIsUnpaddedUrlSafeSha256) {
  // SHA-256 of "" is e3b0c442...b855; its URL-safe form has no padding and no '+' or '/'.
  EXPECT_EQ(HashKey({}), "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(HashKey(Bytes("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(Tools, LowerHex) {
  EXPECT_EQ(LowerHex(""), "");
  EXPECT_EQ(LowerHex(std::string_view("\x00\x09\xab\xff", 4)), "0009abff");
}

TEST(Tools, Sha256OnEveryThread) {
  // Each replay task digests on its own thread; a digest set up on the first thread only would
  // give the later threads nothing, or the first thread's state.
  const std::string block(1000, 'a');
  const std::string want = HashKey(Bytes(block));
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> tasks;
    for (auto& g : got) {
      tasks.emplace_back([&] {
        for (int k = 0; k < 3; ++k) g = HashKey(k % 2 ? Bytes("abc") : Bytes(block));
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
  EXPECT_EQ(Sha256(Bytes("abc"))[0], 0xba);
  EXPECT_EQ(Sha256(Bytes("abc"))[31], 0xad);
}

TEST(Tools, StrHashAndClusters) {
  EXPECT_EQ(StrHash("abc"), 417419622498);
  EXPECT_EQ(GetVirtualClusterIdByAddr("abc"), 499);
  EXPECT_EQ(GetVirtualClusterIdByAddr(""), 0);
  // An invalid byte counts as U+FFFD, as does a truncated sequence.
  EXPECT_EQ(StrHash("\xff"), 0xFFFD);
  EXPECT_EQ(StrHash("\xe4\xb8"), int64_t{0xFFFD} * 65599 + 0xFFFD);
  EXPECT_EQ(StrHash("\xe4\xb8\xad"), 0x4E2D);  // a whole three-byte code point
  // The hash wraps in 64 bits instead of overflowing.
  std::string longText(40, 'z');
  int64_t c = GetVirtualClusterIdByAddr(longText);
  EXPECT_GE(c, 1);
  EXPECT_LE(c, 1000);
}

TEST(Tools, HashesPastTheSignBit) {
  struct Case {
    const char* text;
    int64_t hash;
    int64_t cluster;
  };
  // Reference values from the same sum taken modulo 2^64 with big integers.
  const Case cases[] = {
      {"abcdefghijk", -8041658214550964122, 123},
      {"2QyZaRWkPggcsuVk6G4nASdCw68iRtntx8ENNQEhQJZV", -902665649747647001, 2},
      // The most negative hash: its absolute value does not fit, its remainder is kept.
      {"k7554\xf4\x86\xba\xb4\xe3\xb9\xb3\xe9\x81\xa7", INT64_MIN, INT64_MIN % 1000 + 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrHash(c.text), c.hash) << c.text;
    EXPECT_EQ(GetVirtualClusterIdByAddr(c.text), c.cluster) << c.text;
  }
}

}  // namespace
}  // namespace morvela::tools
