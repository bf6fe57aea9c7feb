/*
 * Checks the base58 conversions against fixed pairs, characters that must be refused, and random
 * round trips.
 */
#include "keystore/adapter/base58/base58.h"

#include <gtest/gtest.h>

#include <random>

namespace keystore::adapter::base58 {
namespace {

// Takes numbers so that zero bytes can be given; a string built from a plain literal would end at
// the first one.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Base58Test, KnownTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {B({0}), "1"},
      {B({0, 0}), "11"},
      {B({0, 1}), "12"},
      {B({57}), "z"},
      {B({58}), "21"},
      {B({0, 57}), "1z"},
      {"hello world", "StV1DL6CwTryKyV"},
      {std::string(32, '\0'), std::string(32, '1')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.text);
    EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
    EXPECT_EQ(DecodeChecked(c.text).value(), c.bytes);
  }
  // The length depends on the value as well as the byte count, so 32 bytes do not always give 44
  // characters.
  std::string high(32, '\x01');
  size_t n = Encode(high).size();
  EXPECT_TRUE(n == 43 || n == 44);
  EXPECT_EQ(Encode(std::string(32, '\xff')).size(), 44u);
}

TEST(Base58Test, CharactersOutsideTheAlphabet) {
  // The four look-alikes left out of the alphabet, a blank, and bytes above 127, which reach the
  // upper half of the digit table.
  for (std::string bad : {"0", "O", "I", "l", " ", "\x80", "\xff"}) {
    for (const std::string& text : {bad, "2" + bad, bad + "z", "1" + bad + "1"}) {
      EXPECT_EQ(Decode(text), "") << text;
      auto r = DecodeChecked(text);
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_NE(r.error().Text().find("not a base58 digit"), std::string::npos);
    }
  }
}

TEST(Base58Test, RoundTrips) {
  std::mt19937 rng(7);
  for (int i = 0; i < 300; ++i) {
    std::string b(rng() % 40, '\0');
    // At least a third of the bytes come out zero, so leading zeros turn up often.
    for (auto& c : b) c = static_cast<char>(rng() % 3 == 0 ? 0 : rng());
    EXPECT_EQ(Decode(Encode(b)), b);
  }
}

}  // namespace
}  // namespace keystore::adapter::base58
