#include "morvela/synclog/address_text.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/nodeStore/address.h"

namespace morvela::synclog {
namespace {

using keystore::adapter::base58::Encode;
using quellnet::nodeStore::B58String;

TEST(AddressTextTest, RawBytesAndTextGiveOneText) {
  const std::string raw(32, '\x5a');
  const std::string text = Encode(raw);
  ASSERT_GT(text.size(), kMaxRawAddressLen);
  EXPECT_EQ(*AddressText(raw), B58String(raw));
  EXPECT_EQ(*AddressText(text), B58String(raw));
  // Leading zero bytes survive both forms.
  const std::string zeros = std::string(2, '\0') + std::string(30, '\xff');
  EXPECT_EQ(*AddressText(Encode(zeros)), B58String(zeros));
  // Up to 40 bytes a field is address bytes, even when they look like base58 text.
  const std::string forty(40, 'z');
  EXPECT_EQ(*AddressText(forty), B58String(forty));
  EXPECT_EQ(*AddressText(""), "");
}

TEST(AddressTextTest, RefusesTextItCannotRead) {
  struct Case {
    std::string field;
    std::string error;
  } cases[] = {
      {std::string(41, '0'), "address text: base58: byte 0x30 at position "},
      {Encode(std::string(32, '\x5a')).substr(0, 43) + "l", "is not a base58 digit"},
      {std::string(91, 'z'), "address text of 91 bytes is longer than 90"},
      {std::string(100000, '0'), "address text of 100000 bytes is longer than 90"},
  };
  for (const auto& c : cases) {
    auto got = AddressText(c.field);
    ASSERT_FALSE(got) << c.field.substr(0, 50);
    EXPECT_TRUE(platform::error::Contains(got.error(), c.error)) << got.error().Text();
  }
  // 90 characters is still text that is decoded.
  EXPECT_TRUE(AddressText(std::string(90, 'z')).has_value());
}

}  // namespace
}  // namespace morvela::synclog
