#include "morvela/tools/tools.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace morvela::tools
