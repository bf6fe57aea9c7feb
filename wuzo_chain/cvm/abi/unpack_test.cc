/*
 * Checks how ABI return data is decoded, mostly through tables that pair a type string and hex
 * words with the exact text expected. Args builds an argument list from such strings, and
 * DecodeError runs one value through UnpackValues and turns the outcome, value or failure, into a
 * string a row can compare. The last two tests go further and spread values over argument lists,
 * maps, records and lists. Messages are compared word for word, so rewording one in the decoder
 * breaks rows here.
 */
#include "wuzo_chain/cvm/abi/unpack.h"

#include <gtest/gtest.h>

#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/abi/argument.h"
#include "wuzo_chain/cvm/abi/test_util.h"

namespace wuzo_chain::cvm::abi {
namespace unpack_test {

using testing::FromHex;
using testing::Text;
using testing::W;

Type T(std::string_view t) { return NewType(t, "", {}).value(); }

Arguments Args(std::vector<std::pair<std::string, std::string_view>> named) {
  std::vector<Argument> list;
  for (auto& [n, t] : named) list.push_back({n, T(t), false});
  return Arguments::Of(std::move(list));
}

// The "ok: " prefix keeps a decoded string apart from an error text, so a row can't pass on the
// wrong outcome.
std::string DecodeError(std::string_view type, const std::string& hex) {
  auto data = FromHex(hex);
  auto r = Args({{"a", type}}).UnpackValues(data);
  return r ? "ok: " + (*r)[0].Print() : r.error().Text();
}

TEST(UnpackTest, Words) {
  std::string ff(64, 'f');
  // An integer uses only the low bytes of its width: uint8 takes the final 02 of a word ending in
  // 0102, and the bytes above aren't checked. A bool is strict instead: 2^40 + 1 has a low byte of
  // 1 and still fails.
  struct Case {
    std::string_view type;
    std::string hex, want;
  } cases[] = {
      {"uint8", std::string(60, 'a') + "0102", "ok: 2"},
      {"int256", ff, "ok: -1"},
      {"int24", ff, "ok: -1"},
      {"uint256", ff,
       "ok: 115792089237316195423570985008687907853269984665640564039457584007913129639935"},
      {"int8", W(0x80), "ok: -128"},
      {"bool", W(2), "abi: improperly encoded boolean value"},
      {"bool", W(1ull << 40 | 1), "abi: improperly encoded boolean value"},
      {"bool", W(1), "ok: true"},
      {"function", W(1),
       "abi: got improperly encoded function type, got [" +
           std::string("0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1]")},
      {"uint8", "00", "abi: cannot marshal in to go type: length insufficient 1 require 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.type, c.hex), c.want) << c.type;
}

TEST(UnpackTest, BadFlagsFailWithOneFixedError) {
  // two fails on its last byte; high ends in a zero byte and starts with a 1, so a check of the
  // last byte alone would take it for false.
  std::array<uint8_t, 32> two{}, high{};
  two[31] = 2;
  high[0] = 1;
  EXPECT_EQ(readBool(two).error(), errBadBool);
  EXPECT_EQ(readBool(high).error(), errBadBool);
}

TEST(UnpackTest, HostileData) {
  // 2^64 has 64 zero low bits, so cutting the offset to uint64 would turn it into 0. The message
  // shows 2^64 + 32, the end of the length word it points to.
  std::string two64 = "0000000000000000000000000000000000000000000000010000000000000000";
  // 2^255 sets the top bit, so a signed reading of this offset would be negative and slip under an
  // upper bound.
  std::string two255 = "8" + std::string(63, '0');
  // For uint256[] the contents start at 32 + 32 = 64, and the first test adds the element count as
  // if it were bytes. A count of 40 gives 104, over the 96 bytes present. A count of 3 gives 67
  // and passes, then fails the second test: 3 * 32 = 96 bytes are needed and 32 follow the length
  // word.
  struct Case {
    std::string_view type;
    std::string hex, want;
  } cases[] = {
      {"string", two64,
       "abi: cannot marshal in to go slice: offset 18446744073709551648 would go over slice "
       "boundary (len=32)"},
      {"bytes", two255 + W(0),
       "abi: cannot marshal in to go slice: offset "
       "57896044618658097711785492504343953926634992332820282019728792003956564820000 would go "
       "over slice boundary (len=64)"},
      {"uint256[]", W(32) + W(INT64_MAX), "abi: length larger than int64: 9223372036854775871"},
      {"uint256[]", W(32) + W(3) + W(1),
       "abi: cannot marshal in to go array: offset 96 would go over slice boundary (len=32)"},
      {"uint256[]", W(32) + W(40) + W(1),
       "abi: cannot marshal in to go type: length insufficient 96 require 104"},
      {"string", W(32) + W(5) + "41",
       "abi: cannot marshal in to go type: length insufficient 65 require 69"},
      // The length word is the block's last word.
      {"string", W(32) + W(0), "ok: "},
      {"string", W(32) + W(1),
       "abi: cannot marshal in to go type: length insufficient 64 require 65"},
      {"string[2]", W(1ull << 40),
       "abi: toGoType offset greater than output length: offset: 1099511627776, len(output): 32"},
      {"uint256[2]", W(1),
       "abi: cannot marshal in to go array: offset 64 would go over slice boundary (len=32)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DecodeError(c.type, c.hex), c.want) << c.type << " " << c.hex;

  // A dynamic tuple whose offset is the data's length passes the offset test only.
  Type tup = NewType("tuple", "", {{"s", "string", "", {}, false}}).value();
  auto data = FromHex(W(32));
  EXPECT_EQ(toNativeType(0, tup, data).error().Text(),
            "abi: cannot marshal in to go type: length insufficient 0 require 32");

  // Many heads pointing at one tail: no more values than the data itself holds.
  std::string alias = W(32) + W(64);  // offset, count, then 64 offsets to one inner list
  // Offsets count from the word after the count, so 64 * 32 = 2048 skips the 64 heads and lands on
  // the inner list. Decoded in full, 64 lists of 60 numbers would be 3840 words out of 127 in the
  // data.
  for (int i = 0; i < 64; ++i) alias += W(64 * 32 + 32 - 32);
  auto aliased = FromHex(alias + W(60) + std::string(64 * 60, '0'));
  auto r = Args({{"a", "uint256[][]"}}).UnpackValues(aliased);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("abi: decoded values would exceed the data's size"))
      << r.error().Text();
}

TEST(UnpackTest, ArgumentLists) {
  // A static array lies inline: a takes words 0 and 1, so b is word 2. With uint256[0] below, a
  // takes no word and b is word 0.
  auto outs = Args({{"a", "uint256[2]"}, {"b", "uint256"}});
  auto v = outs.Unpack(FromHex(W(1) + W(2) + W(3)));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[1], AbiValue::Big(3));
  auto zero = Args({{"a", "uint256[0]"}, {"b", "uint256"}});
  EXPECT_EQ(zero.Unpack(FromHex(W(7))).value()[1], AbiValue::Big(7));
  auto sn = Args({{"s", "string"}, {"n", "uint256"}});
  auto v2 = sn.Unpack(FromHex(W(64) + W(9) + W(2) + Text("hi")));
  ASSERT_TRUE(v2);
  EXPECT_EQ((*v2)[0], AbiValue::String("hi"));
  EXPECT_EQ(sn.Unpack({}).error().Text(),
            "abi: attempting to unmarshall an empty string while arguments are expected");

  // Indexed inputs are skipped.
  Arguments ev = Args({{"from", "address"}, {"to", "address"}, {"value", "uint256"}});
  ev.list[0].Indexed = ev.list[1].Indexed = true;
  EXPECT_EQ(ev.Unpack(FromHex(W(5))).value(), std::vector<AbiValue>{AbiValue::Big(5)});
  ev.list[2].Indexed = true;
  // With no unindexed argument left, empty data is valid, unlike for sn above.
  EXPECT_TRUE(ev.Unpack({}).value().empty());

  std::map<std::string, AbiValue> m;
  auto ab = Args({{"a", "uint256"}, {"b", "bool"}});
  ASSERT_FALSE(ab.UnpackIntoMap(&m, FromHex(W(1) + W(1))));
  EXPECT_EQ(m.size(), 2u);
  // One word is too short for two arguments, yet the null map is what gets reported: it is tested
  // before decoding.
  EXPECT_EQ(ab.UnpackIntoMap(nullptr, FromHex(W(1))).Text(), "abi: cannot unpack into a nil map");
  std::map<std::string, AbiValue> m2;
  auto unnamed = Args({{"", "uint256"}, {"", "uint256"}});
  ASSERT_FALSE(unnamed.UnpackIntoMap(&m2, FromHex(W(1) + W(2))));
  // Both unnamed arguments share the key "", and the later one wins.
  EXPECT_EQ(m2.at(""), AbiValue::Big(2));
}

TEST(UnpackTest, Copy) {
  auto one = Args({{"x", "uint256"}});
  AbiValue rec = AbiValue::Record("R", {{"Anything", std::nullopt, AbiValue::Big(0)}});
  // A single value goes into the record's field although its name isn't x. The write goes through
  // the reference, so rec itself changes.
  ASSERT_FALSE(one.Copy(AbiValue::Ref(&rec), {AbiValue::Big(4)}));
  EXPECT_EQ(rec.fields()[0].value, AbiValue::Big(4));
  EXPECT_EQ(one.Copy(rec, {AbiValue::Big(4)}).Text(), "abi: Unpack(non-pointer R)");
  EXPECT_EQ(one.Copy(AbiValue::Ref(nullptr), {AbiValue::Big(4)}).Text(), "abi: Unpack(nil)");
  AbiValue none = AbiValue::Record("N", {});
  EXPECT_EQ(one.Copy(AbiValue::Ref(&none), {AbiValue::Big(4)}).Text(),
            "abi: cannot unpack into a record without fields");
  EXPECT_EQ(one.Copy(AbiValue::Ref(&rec), {}).Text(),
            "abi: attempting to copy no values while arguments are expected");

  auto ab = Args({{"a", "uint256"}, {"b", "bool"}});
  std::vector<AbiValue> vals = {AbiValue::Big(1), AbiValue::Bool(true)};
  // Several values are matched to fields by name, a to A and b to B; AC below has no field for b.
  AbiValue AB = AbiValue::Record(
      "AB", {{"A", std::nullopt, AbiValue::Big(0)}, {"B", std::nullopt, AbiValue::Bool(false)}});
  ASSERT_FALSE(ab.Copy(AbiValue::Ref(&AB), vals));
  EXPECT_EQ(AB.fields()[1].value, AbiValue::Bool(true));
  AbiValue AC = AbiValue::Record(
      "AC", {{"A", std::nullopt, AbiValue::Big(0)}, {"C", std::nullopt, AbiValue::Bool(false)}});
  EXPECT_EQ(ab.Copy(AbiValue::Ref(&AC), vals).Text(),
            "abi: field b can't be found in the given value");
  AbiValue list = AbiValue::List(AbiValue::Any(), {AbiValue::Any()});
  EXPECT_EQ(ab.Copy(AbiValue::Ref(&list), vals).Text(),
            "abi: insufficient number of arguments for unpack, want 2, got 1");
  EXPECT_EQ(Args({{"", "uint256"}, {"", "bool"}}).Copy(AbiValue::Ref(&AB), vals).Text(),
            "abi: purely underscored output cannot unpack to struct");
  AbiValue num = AbiValue::Big(0);
  EXPECT_EQ(ab.Copy(AbiValue::Ref(&num), vals).Text(),
            "abi:[2] cannot unmarshal tuple in to bigint");
}

}  // namespace unpack_test
}  // namespace wuzo_chain::cvm::abi
