/*
 * Checks the encoder against expected hex text and the fitting of values into caller shapes
 * against expected values and error texts. Expected encodings are put together from W for words
 * and Text for padded bytes, so a test reads as the list of words in the output. PackHex folds
 * success and failure into one string, which lets a single table hold both. The tests share no
 * values and can run in any order.
 */
#include "wuzo_chain/cvm/abi/pack.h"

#include <gtest/gtest.h>

#include "wuzo_chain/cvm/abi/argument.h"
#include "wuzo_chain/cvm/abi/test_util.h"

namespace wuzo_chain::cvm::abi {
namespace pack_test {

using testing::Hex;
using testing::Text;
using testing::W;

// Builds a type from its text; comps matters for tuples. The text has to be valid, since the
// result is unwrapped without a check.
Type T(std::string_view t, std::vector<ArgumentMarshaling> comps = {}) {
  return NewType(t, "", comps).value();
}

Arguments Args(std::vector<std::string_view> types) {
  std::vector<Argument> list;
  for (auto t : types) list.push_back({"", T(t), false});
  return Arguments::Of(std::move(list));
}

// The prefix "error: " keeps a refusal from being mistaken for hex output.
std::string PackHex(std::string_view t, const AbiValue& v) {
  auto r = pack(T(t), v);
  return r ? Hex(*r) : "error: " + r.error().Text();
}

// The rows cover sign extension, where -1 gives 64 f digits, wrapping, where 2^256 gives zero,
// left and right alignment, and values of the wrong kind. The int64 row shows that even a 1 that
// would fit is not converted to uint8.
TEST(PackTest, Elements) {
  auto addr = AbiValue::FixedBytes(std::vector<uint8_t>(20, 0xab), Flavor::kAddress);
  std::string addrWord(24, '0');
  // 24 zero digits and 20 times "ab" make the 64 digits of one word.
  for (int i = 0; i < 20; ++i) addrWord += "ab";
  struct Case {
    std::string_view type;
    AbiValue value;
    std::string want;
  } cases[] = {
      {"uint8", AbiValue::Uint8(255), W(255)},
      {"uint8", AbiValue::Int64(1), "error: abi: cannot use int64 as type uint8 as argument"},
      {"int256", AbiValue::Big(-1), std::string(64, 'f')},
      {"int8", AbiValue::Int8(-1), std::string(64, 'f')},
      {"uint256", AbiValue::Big(BigInt::Pow2(256)), W(0)},
      {"uint256", AbiValue::Big(-1), std::string(64, 'f')},
      {"bool", AbiValue::Bool(true), W(1)},
      {"bool", AbiValue::Bool(false), W(0)},
      {"bytes32", AbiValue::FixedBytes(std::vector<uint8_t>(32, 0x11)), std::string(64, '1')},
      {"bytes4", AbiValue::FixedBytes({1, 2, 3, 4}), "01020304" + std::string(56, '0')},
      {"string", AbiValue::String(""), W(0)},
      {"address", addr, addrWord},
      {"address[]", AbiValue::ListOf({addr, addr}), W(2) + addrWord + addrWord},
      // A value longer than a word would shift every later offset.
      {"bytes33", AbiValue::FixedBytes(std::vector<uint8_t>(33)),
       "error: abi: a 33-byte value does not fit one word"},
      {"address", AbiValue::ArrayOf({AbiValue::Big(1)}),
       "error: abi: cannot pack a fixed array of bigint as bytes"},
      {"bytes", AbiValue::ListOf({AbiValue::Uint8(7)}), W(1) + "07" + std::string(62, '0')},
      {"bytes", AbiValue::ListOf({AbiValue::Uint16(7)}),
       "error: Bytes type is neither slice nor array"},
  };
  // The type text is streamed so that a failure names its row.
  for (const Case& c : cases) EXPECT_EQ(PackHex(c.type, c.value), c.want) << c.type;
  // The caller's number is not changed by packing it modulo 2^256.
  AbiValue big = AbiValue::Big(BigInt::Pow2(256));
  (void)pack(T("uint256"), big);
  EXPECT_EQ(big.big(), BigInt::Pow2(256));
}

TEST(PackTest, ArgumentLists) {
  // The head is two words, one for the number and one for the offset, so the string starts at 64.
  auto f = Args({"uint256", "string"});
  EXPECT_EQ(Hex(*f.Pack({AbiValue::Big(1), AbiValue::String("abc")})),
            W(1) + W(64) + W(3) + Text("abc"));
  EXPECT_EQ(f.Pack({AbiValue::Big(1), AbiValue::String(""), AbiValue::Big(1)}).error().Text(),
            "argument count mismatch: got 3 for 2");
  auto g = Args({"string", "uint256"});
  // One value is given for two arguments. The offset still counts both declared head words, 64
  // bytes, although no word is written for the absent number.
  EXPECT_EQ(Hex(*g.PackV0({AbiValue::String("abc")})), W(64) + W(3) + Text("abc"));
  // Fewer values than arguments are accepted by PackV0, but more are not.
  EXPECT_FALSE(g.PackV0({AbiValue::String(""), AbiValue::Big(1), AbiValue::Big(2)}));
}

TEST(PackTest, Tuples) {
  // The component names a and b become A and B, which is how the untagged fields below are found.
  Type t = T("tuple", {{"a", "uint256", "", {}, false}, {"b", "string", "", {}, false}});
  auto ab = AbiValue::Record(
      "", {{"A", std::nullopt, AbiValue::Big(5)}, {"B", std::nullopt, AbiValue::String("hi")}});
  EXPECT_EQ(Hex(*pack(t, ab)), W(5) + W(64) + W(2) + Text("hi"));
  // Field C matches no component, so b has no entry in the name map and pack reports it.
  auto ac = AbiValue::Record(
      "", {{"A", std::nullopt, AbiValue::Big(5)}, {"C", std::nullopt, AbiValue::String("hi")}});
  EXPECT_EQ(pack(t, ac).error().Text(), "field b for tuple not found in the given struct");
  // The string comes first in the record and is tied to b by its tag; the output still follows the
  // order of the type.
  auto tagged = AbiValue::Record(
      "", {{"X", "b", AbiValue::String("hi")}, {"A", std::nullopt, AbiValue::Big(5)}});
  EXPECT_EQ(Hex(*pack(t, tagged)), W(5) + W(64) + W(2) + Text("hi"));
}

TEST(PackTest, FieldMapping) {
  // Both fields claim "value", and the error names the second one.
  auto twice = AbiValue::Record(
      "", {{"Value", "value", AbiValue::Big(0)}, {"Value1", "value", AbiValue::Big(0)}});
  EXPECT_EQ(mapArgNamesToStructFields({"value"}, twice).error().Text(),
            "struct: abi tag in 'Value1' already mapped");
  // Both names turn into "Value", so the second cannot have the field.
  auto one = AbiValue::Record("", {{"Value", std::nullopt, AbiValue::Big(0)}});
  EXPECT_EQ(mapArgNamesToStructFields({"value", "_value"}, one).error().Text(),
            "abi: multiple outputs mapping to the same struct field 'Value'");
  // A tag that is present but empty differs from no tag, which is nullopt, and is an error.
  auto empty = AbiValue::Record("", {{"Value", "", AbiValue::Big(0)}});
  EXPECT_EQ(mapArgNamesToStructFields({"value"}, empty).error().Text(),
            "struct: abi tag in 'Value' is empty");
  auto missing = AbiValue::Record("", {{"Value", "other", AbiValue::Big(0)}});
  EXPECT_EQ(mapArgNamesToStructFields({"value"}, missing).error().Text(),
            "struct: abi tag 'other' defined but not found in abi");
  // An empty name has an empty camel-cased form, just as one made of underscores does.
  EXPECT_EQ(mapArgNamesToStructFields({""}, one).error().Text(),
            "abi: purely underscored output cannot unpack to struct");
}

TEST(PackTest, SetAndConvert) {
  auto three = AbiValue::ListOf({AbiValue::Big(1), AbiValue::Big(2), AbiValue::Big(3)});
  // Two places for three elements: the third is dropped without an error.
  AbiValue two = AbiValue::Array(AbiValue::Big(0), {AbiValue::Big(0), AbiValue::Big(0)});
  ASSERT_FALSE(set(two, three));
  EXPECT_EQ(two.elems()[1], AbiValue::Big(2));
  // The nines show that a place without a source element is reset to zero, not kept.
  AbiValue two2 = AbiValue::Array(AbiValue::Big(0), {AbiValue::Big(9), AbiValue::Big(9)});
  ASSERT_FALSE(set(two2, AbiValue::ListOf({AbiValue::Big(1)})));
  EXPECT_EQ(two2.elems()[1], AbiValue::Big(0));

  // Records are matched by position; a private field is not written.
  auto src = AbiValue::Record(
      "", {{"A", std::nullopt, AbiValue::Big(1)}, {"B", std::nullopt, AbiValue::Bool(true)}});
  // The field names differ from those of src on purpose; the positions alone decide.
  auto mine = AbiValue::Record(
      "Mine", {{"X", std::nullopt, AbiValue::Big(0)}, {"Y", std::nullopt, AbiValue::Bool(false)}});
  auto conv = ConvertType(src, mine);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->fields()[1].value, AbiValue::Bool(true));
  // The types are equal, so the lower-case name x is what makes this fail, hence bigint on both
  // sides of the message.
  auto priv = AbiValue::Record(
      "P", {{"x", std::nullopt, AbiValue::Big(0)}, {"Y", std::nullopt, AbiValue::Bool(false)}});
  EXPECT_EQ(ConvertType(src, priv).error().Text(), "abi: cannot unmarshal bigint in to bigint");
  // The second source field has no place to go, which is an error, unlike the surplus array
  // elements above.
  auto small = AbiValue::Record("S", {{"X", std::nullopt, AbiValue::Big(0)}});
  EXPECT_EQ(ConvertType(src, small).error().Text(),
            "Could not find src field: bool value: true in destination");
  // The number would fit, but kinds have to match.
  EXPECT_EQ(ConvertType(AbiValue::Uint8(1), AbiValue::Uint64(0)).error().Text(),
            "abi: cannot unmarshal uint8 in to uint64");
  // Lists of decoded records into lists of the caller's records.
  auto list = AbiValue::ListOf({src, src});
  // An empty list serves as prototype, because its element shape is what the conversion needs.
  auto into = ConvertType(list, AbiValue::List(mine, {}));
  ASSERT_TRUE(into);
  EXPECT_EQ(into->elems().size(), 2u);
  // The elements have taken on the caller's record type, not that of the source.
  EXPECT_EQ(into->elems()[0].recordName(), "Mine");
  // Through a reference, as callers pass their own slot.
  AbiValue slot = AbiValue::Bytes({});
  ASSERT_TRUE(ConvertType(AbiValue::Bytes({1, 2}), AbiValue::Ref(&slot)));
  EXPECT_EQ(slot.bytes(), (std::vector<uint8_t>{1, 2}));
}

}  // namespace pack_test
}  // namespace wuzo_chain::cvm::abi
