/*
 * Checks AddressText on both sides of its length limits, with tables that pair a field with the
 * text or the part of an error message it must give.
 */
#include "morvela/synclog/address_text.h"

#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "platform/error/error.h"

namespace morvela::synclog {
namespace {

namespace base58 = keystore::adapter::base58;

TEST(AddressTextTest, RawBytesAndBase58TextGiveOneText) {
  std::string raw32(32, '\x7f');
  raw32[0] = '\0';  // a leading zero byte keeps its "1"
  std::string text = base58::Encode(raw32);
  // A shorter text would be taken for raw bytes and encoded a second time.
  ASSERT_GT(text.size(), 40u);
  std::string raw40(40, '\xff');
  struct {
    std::string field;
    std::string want;
  } cases[] = {
      {raw32, text},                   // raw address
      {text, text},                    // its base58 text comes back unchanged
      {raw40, base58::Encode(raw40)},  // 40 bytes are still raw
      {"", ""},
  };
  for (const auto& c : cases) {
    auto got = AddressText(c.field);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.field.size();
  }
}

TEST(AddressTextTest, BadTextIsAnError) {
  std::string valid = base58::Encode(std::string(32, '\x42'));
  std::string withZero = valid;
  withZero[5] = '0';  // not in the alphabet
  // The character '2' is in the alphabet, so only the length, one over the limit, can be at fault.
  std::string tooLong(91, '2');
  struct {
    std::string field;
    std::string_view text;
  } cases[] = {
      {withZero, "address text is not base58: base58: byte 0x30 at position 5"},
      {valid + "!", "is not base58"},
      {std::string(41, ' '), "is not base58"},
      {tooLong, "address text of 91 characters is too long"},
  };
  // The 41 spaces are one past the raw limit; at 40 they would be encoded as raw bytes without
  // complaint.
  for (const auto& c : cases) {
    auto got = AddressText(c.field);
    ASSERT_FALSE(got) << c.field;
    EXPECT_TRUE(platform::error::Contains(got.error(), c.text)) << got.error().Text();
  }
  // The longest text allowed. It passes although it decodes to far more than 40 bytes: the limit
  // applies to the field, not to the decoded address.
  EXPECT_TRUE(AddressText(std::string(90, '2')));
}

}  // namespace
}  // namespace morvela::synclog
