/*
 * Checks the JSON writer, the base64 pair and the parser against literal texts. The writer case
 * builds one object that mixes nested containers, escapes and null, so a misplaced comma shows up
 * in the comparison. The base64 case covers round trips and the exact position named in each
 * error, and the last case reads integers and members back from a parsed tree.
 */
#include "utils/json_codec.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(JsonCodec, WritesCompactMembersInOrderWithStandardEscapes) {
  JsonWriter w(json);
  w.BeginObject().Key("z").Uint(18446744073709551615u).Key("a").Text("<a&b>\"\n\xff");
  // The explicit length keeps the leading zero byte. 00 fb ff splits into the sextets 0, 15, 47
  // and 63, hence "APv/".
  w.Key("b").Bytes(std::string("\x00\xfb\xff", 3)).Key("e").Bytes("").Key("l").BeginArray();
  w.Int(-1).Bool(true).Number("123456789012345678901234567890").BeginObject().EndObject();
  w.EndArray().Key("n").Null().EndObject();
  EXPECT_EQ(w.Take(),
            "{\"z\":18446744073709551615,\"a\":\"\\u003ca\\u0026b\\u003e\\\"\\n\\ufffd\","
            "\"b\":\"APv/\",\"e\":null,\"l\":[-1,true,123456789012345678901234567890,{}],"
            "\"n\":null}");

  const JsonCodec plain(/*escapeHTML=*/false);
  std::string out;
  plain.AppendQuoted(out, "<&>");
  EXPECT_EQ(out, "\"<&>\"");
}

TEST(JsonCodec, Base64) {
  // Lengths 0 to 4 reach an empty input, both padded endings and a full group with a remainder.
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\0\xff\x10", 3)}) {
    auto back = DecodeBase64(EncodeBase64(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(*DecodeBase64("Zm9v\r\nYg=="), "foob");  // line breaks are skipped
  struct Bad {
    const char* text;
    const char* error;
  };
  // In order: a missing pad, data after the pad, a pad after a single sextet, a character of
  // another alphabet, and padding with no data.
  for (const Bad& b : {Bad{"Zm8", "illegal base64 data at input byte 0"},
                       Bad{"Zm8=Zg==", "illegal base64 data at input byte 4"},
                       Bad{"Z===", "illegal base64 data at input byte 1"},
                       Bad{"Zm-v", "illegal base64 data at input byte 2"},
                       Bad{"====", "illegal base64 data at input byte 0"}}) {
    auto r = DecodeBase64(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().Text(), b.error) << b.text;
  }
}

TEST(JsonCodec, ParseKeepsWideIntegersAndFindsMembersAsTheStandardDecodingDoes) {
  // The value of n is 2 to the power 128, too wide for any 64-bit type, so it takes the binary
  // path.
  auto v = json.Parse(R"({"n":340282366920938463463374607431768211456,"m":-7,"u":7,"Key":1,
                          "f":1.5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*JsonIntegerLiteral(*JsonMember(*v, "n")), "340282366920938463463374607431768211456");
  EXPECT_EQ(*JsonIntegerLiteral(*JsonMember(*v, "m")), "-7");
  EXPECT_EQ(*JsonIntegerLiteral(*JsonMember(*v, "u")), "7");
  EXPECT_FALSE(JsonIntegerLiteral(*JsonMember(*v, "f")));
  EXPECT_NE(JsonMember(*v, "key"), nullptr);  // letter case aside
  EXPECT_EQ(JsonMember(*v, "absent"), nullptr);
  // A text cut short and a second value after the first are both refused.
  EXPECT_FALSE(json.Parse("{\"a\":"));
  EXPECT_FALSE(json.Parse("{} {}"));
}

}  // namespace
}  // namespace utils
