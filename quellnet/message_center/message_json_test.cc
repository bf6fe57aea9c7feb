/*
 * Runs literal JSON texts through DecodeMessageJSON and compares the fields that come out, then
 * sends bytes through the base64 pair and back. The result has two layers, checked in this order:
 * the outer one is empty when the text is refused, the inner one when the text was a plain null.
 * Head and body are optional as well, so a text must fill the parts its test dereferences.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "quellnet/message_center/message.h"

namespace quellnet::message_center {
namespace {

TEST(MessageJSON, DecodesTheLogEntryExample) {
  auto msg = DecodeMessageJSON(
      R"({"head":{"r_id":"AQID","s_id":"AQI=","a":false,"onebyone":false,"s_m_id":"","r_m_id":""},)"
      R"("body":{"m_id":1,"c_time":2,"r_time":0,"hash":null,"r_hash":null,"s_rand":3,"r_rand":0,)"
      R"("content":"CJYBEgNhYmM="},"dp":null})");
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  ASSERT_TRUE(msg->has_value());
  const Message& m = **msg;
  ASSERT_TRUE(m.Head && m.Body);
  EXPECT_EQ(m.Head->RecvId, std::string("\x01\x02\x03"));
  EXPECT_EQ(m.Head->Sender, std::string("\x01\x02"));
  // The text gives s_m_id and r_m_id as empty strings, and an empty id comes out absent, not
  // present and empty, just like a key that is left out.
  EXPECT_FALSE(m.Head->RecvSuperId || m.Head->SenderSuperId || m.Head->RecvVnode ||
               m.Head->SelfVnodeId);
  EXPECT_FALSE(m.Head->Check());
  EXPECT_EQ(m.Body->MessageId, 1u);
  EXPECT_EQ(m.Body->CreateTime, 2u);
  EXPECT_EQ(m.Body->SendRand, 3u);
  EXPECT_EQ(m.Body->Hash, "");
  // The literal is split because a hex escape swallows all hex digits that follow: a, b and c
  // would be read as part of \x03.
  EXPECT_EQ(m.Body->Content, std::string("\x08\x96\x01\x12\x03"
                                         "abc"));
  EXPECT_FALSE(m.DataPlus);
}

TEST(MessageJSON, TopLevelNullIsNoMessage) {
  auto msg = DecodeMessageJSON(" null ");
  ASSERT_TRUE(msg.has_value());
  EXPECT_FALSE(msg->has_value());
}

TEST(MessageJSON, KeysMatchExactlyFirstThenWithoutCase) {
  // An exact key wins whatever its position; a folded key fills the field otherwise.
  auto msg = DecodeMessageJSON(
      R"({"HEAD":{"R_ID":"AQI=","selfvnodeid":"AQ==","A":true,"unknown":{"x":[1,{"y":2}]}},)"
      R"("Body":{"M_Id":7,"hash":"AQI="},"extra":[null,"x"],"dp":"AQ=="})");
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  const Message& m = **msg;
  EXPECT_EQ(m.Head->RecvId, std::string("\x01\x02"));
  EXPECT_EQ(m.Head->SelfVnodeId, std::string("\x01"));
  EXPECT_TRUE(m.Head->Accurate);
  EXPECT_EQ(m.Body->MessageId, 7u);
  EXPECT_EQ(m.Body->Hash, "\x01\x02");
  EXPECT_EQ(m.DataPlus, std::string("\x01"));

  // All three spellings fill MessageId in text order, 1, then 2, then 3, so the last one stands
  // although the middle one is the exact spelling.
  auto exact = DecodeMessageJSON(R"({"body":{"M_ID":1,"m_id":2,"M_id":3}})");
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ((*exact)->Body->MessageId, 3u);  // later duplicates overwrite, as in any decoder
}

TEST(MessageJSON, NullLeavesFieldsAbsentOrZero) {
  auto msg = DecodeMessageJSON(
      R"({"head":{"r_id":null,"a":null,"s_m_id":null},"body":{"m_id":null,"content":null}})");
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_FALSE((*msg)->Head->RecvId);
  EXPECT_FALSE((*msg)->Body->Content);
  EXPECT_EQ((*msg)->Body->MessageId, 0u);
}

TEST(MessageJSON, BadInputsFail) {
  // AQI= is valid alone, but its pad is refused when another group follows, and A=== leaves 6
  // bits, too few for a byte. 18446744073709551616 is 2^64, one more than a uint64_t holds. Empty
  // text is an error, unlike null, which decodes to no message.
  const char* cases[] = {
      R"({"body":{"hash":"AQI"}})",                 // missing padding
      R"({"body":{"hash":"AQ*="}})",                // stray character
      R"({"body":{"hash":"AQI=AQ=="}})",            // data after the pad
      R"({"body":{"hash":"A==="}})",                // too much padding
      R"({"body":{"m_id":-1}})",                    // negative
      R"({"body":{"m_id":1.5}})",                   // fractional
      R"({"body":{"m_id":1e3}})",                   // exponent form
      R"({"body":{"m_id":18446744073709551616}})",  // too large
      R"({"body":{"m_id":"1"}})",                   // wrong type
      R"({"head":{"a":1}})",                        // wrong type
      R"({"head":{"r_id":5}})",                     // wrong type
      R"({"head":[]})",                             // wrong type
      R"({"body":"x"})",                            // wrong type
      R"({"dp":{}})",                               // wrong type
      R"([])",                                      // top level not an object
      R"(5)",                                       // top level not an object
      R"({"head":{})",                              // malformed
      R"({} x)",                                    // trailing garbage
      R"()",                                        // empty
  };
  for (const char* c : cases) {
    EXPECT_FALSE(DecodeMessageJSON(c).has_value()) << c;
  }
}

TEST(MessageJSON, DeepNestingIsRefusedAndShallowNestingSkipped) {
  // The leaf keeps the innermost level valid JSON: depth 2 gives [[]] for arrays, which need no
  // element, and {"y":{"y":0}} for objects, where a key needs a value.
  struct Shape {
    const char *open, *leaf, *close;
  };
  auto nested = [](const Shape& k, size_t depth) {
    std::string s = R"({"body":{"m_id":5},"x":)";
    for (size_t i = 0; i < depth; i++) s += k.open;
    s += k.leaf;
    for (size_t i = 0; i < depth; i++) s += k.close;
    return s + "}";
  };
  const Shape shapes[] = {{"[", "", "]"}, {R"({"y":)", "0", "}"}};
  // Under an unknown key, as deep as a million levels, arrays and objects alike.
  for (const Shape& k : shapes) {
    for (size_t depth : {size_t{1000}, size_t{1000000}}) {
      auto msg = DecodeMessageJSON(nested(k, depth));
      EXPECT_FALSE(msg.has_value()) << depth << k.open;
      if (!msg) {
        // Bad syntax would be refused too, so the error's wording shows that depth was the reason.
        EXPECT_NE(msg.error().Text().find("nested"), std::string::npos) << msg.error().Text();
      }
    }
    // Nesting far beyond what a message holds, but within the bound, is still skipped.
    auto shallow = DecodeMessageJSON(nested(k, 20));
    ASSERT_TRUE(shallow.has_value()) << shallow.error().Text();
    EXPECT_EQ((*shallow)->Body->MessageId, 5u);
  }
}

TEST(MessageJSON, Base64IgnoresLineBreaksAndKeepsLargestNumber) {
  // In this raw literal \r and \n are JSON escapes; they become real line breaks before the base64
  // decoder drops them.
  auto msg =
      DecodeMessageJSON(R"({"body":{"m_id":18446744073709551615,"content":"CJYB\r\nEgNh\nYmM="}})");
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ((*msg)->Body->MessageId, UINT64_MAX);
  EXPECT_EQ((*msg)->Body->Content, std::string("\x08\x96\x01\x12\x03"
                                               "abc"));
  EXPECT_EQ(DecodeBase64("").value(), "");
  // Lengths 0 to 4 cover each padding: one byte needs two pads, two bytes one, three none, and
  // four start a second group.
  for (std::string bytes : {"", "\x01", "\x01\x02", "\x01\x02\x03", "\xff\xfe\xfd\xfc"}) {
    EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)).value(), bytes);
  }
  EXPECT_EQ(EncodeBase64("\x01\x02"), "AQI=");
}

}  // namespace
}  // namespace quellnet::message_center
