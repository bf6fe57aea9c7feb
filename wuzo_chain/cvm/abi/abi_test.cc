/*
 * Checks the ABI code from JSON text to encoded bytes and back. The tests load an interface with
 * Load, then compare selectors, signatures, encodings and error texts with fixed expectations.
 * RoundTrip carries the encoding cases: it packs, compares, decodes and packs again. The other
 * tests cover tuples, event and error ids, the rules for filing entries under names, and revert
 * data. W gives the hex of one 32-byte word and Text that of a padded string, so an expected
 * encoding reads as a row of words.
 */
#include "wuzo_chain/cvm/abi/abi.h"

#include <gtest/gtest.h>

#include "wuzo_chain/cvm/abi/test_util.h"

namespace wuzo_chain::cvm::abi {
namespace {

using testing::FromHex;
using testing::Hex;
using testing::Text;
using testing::W;

// For integer types without a native width, such as uint256; a uint32 argument is given as
// AbiValue::Uint32 instead.
AbiValue U(uint64_t n) { return AbiValue::Big(BigInt::FromUint64(n)); }

// ASSERT macros need a function that returns void, so a failed load is only recorded here and the
// test goes on with an empty ABI, on which a later Methods.at throws.
ABI Load(std::string_view text) {
  auto abi = JSON(text);
  EXPECT_TRUE(abi) << abi.error().Text();
  return abi ? *abi : ABI{};
}

// Encodes, compares with the published bytes, decodes them back and encodes again.
void RoundTrip(const ABI& abi, const std::string& name, const std::vector<AbiValue>& values,
               const std::string& want) {
  auto enc = abi.Pack(name, values);
  // ASSERT leaves this helper only; the calling test goes on with its next case.
  ASSERT_TRUE(enc) << enc.error().Text();
  EXPECT_EQ(Hex(*enc), want);
  const Method& m = abi.Methods.at(name);
  // Inputs know nothing of the selector, so its four bytes are cut off before decoding.
  auto back = m.Inputs.Unpack(std::span(*enc).subspan(4));
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_EQ(back->size(), values.size());
  // Packing the decoded values again shows that they have kinds Pack accepts, and comparing bytes
  // avoids comparing values of possibly different shape.
  auto again = abi.Pack(name, *back);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *enc);
}

TEST(AbiTest, PublishedExamples) {
  ABI abi = Load(R"([
    {"type":"function","name":"baz","inputs":[{"name":"x","type":"uint32"},{"name":"y","type":"bool"}]},
    {"type":"function","name":"bar","inputs":[{"name":"x","type":"bytes3[2]"}]},
    {"type":"function","name":"sam","inputs":[{"name":"a","type":"bytes"},{"name":"b","type":"bool"},{"name":"c","type":"uint256[]"}]},
    {"type":"function","name":"f","inputs":[{"name":"a","type":"uint256"},{"name":"b","type":"uint32[]"},{"name":"c","type":"bytes10"},{"name":"d","type":"bytes"}]},
    {"type":"function","name":"g","inputs":[{"name":"a","type":"uint256[][]"},{"name":"b","type":"string[]"}]}
  ] trailing text is ignored)");

  // Two static arguments: the selector, then one word each, 4 + 64 = 68 bytes.
  RoundTrip(abi, "baz", {AbiValue::Uint32(69), AbiValue::Bool(true)}, "cdcd77c0" + W(69) + W(1));

  auto b3 = [](std::string_view s) {
    return AbiValue::FixedBytes(std::vector<uint8_t>(s.begin(), s.end()));
  };
  // A fixed array of static elements is written in place, with no offset and no length. Each
  // bytes3 fills a word from the left.
  RoundTrip(abi, "bar", {AbiValue::ArrayOf({b3("abc"), b3("def")})},
            "fce353f6" + Text("abc") + Text("def"));

  auto list = AbiValue::ListOf({U(1), U(2), U(3)});
  // The head is three words, so the bytes start at 0x60. They take a length word and one padded
  // word, 0x40 in all, which puts the list at 0x60 + 0x40 = 0xa0. Offsets count from behind the
  // selector.
  RoundTrip(
      abi, "sam", {AbiValue::Bytes({'d', 'a', 'v', 'e'}), AbiValue::Bool(true), list},
      "a5643bf2" + W(0x60) + W(1) + W(0xa0) + W(4) + Text("dave") + W(3) + W(1) + W(2) + W(3));
  // A single byte still fills a padded word: 3 head words, 2 for the bytes and 4 for the list are
  // 9 words, and 4 + 9 * 32 = 292.
  EXPECT_EQ(abi.Pack("sam", {AbiValue::Bytes({'d'}), AbiValue::Bool(true), list})->size(), 292u);

  std::string hello = "Hello, world!";
  // Four head words put the first tail at 0x80. The uint32 list takes its length and two elements,
  // 0x60 bytes, so the last argument starts at 0xe0.
  RoundTrip(abi, "f",
            {U(0x123), AbiValue::ListOf({AbiValue::Uint32(0x456), AbiValue::Uint32(0x789)}),
             AbiValue::FixedBytes(std::vector<uint8_t>(10, 0)),
             AbiValue::Bytes(std::vector<uint8_t>(hello.begin(), hello.end()))},
            "8be65246" + W(0x123) + W(0x80) + std::string(64, '0') + W(0xe0) + W(2) + W(0x456) +
                W(0x789) + W(13) + Text(hello));
  auto ten =
      AbiValue::FixedBytes(std::vector<uint8_t>{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'});
  auto fEnc =
      abi.Pack("f", {U(0x123), AbiValue::ListOf({AbiValue::Uint32(0x456), AbiValue::Uint32(0x789)}),
                     ten, AbiValue::Bytes(std::vector<uint8_t>(hello.begin(), hello.end()))});
  ASSERT_TRUE(fEnc);
  EXPECT_EQ(fEnc->size(), 292u);
  // In hex digits: 8 for the selector and 128 for the first two words, so this cuts out the third
  // word, the bytes10, which is padded on the right.
  EXPECT_EQ(Hex(*fEnc).substr(8 + 128, 64), Text("1234567890"));

  auto inner = [](std::vector<AbiValue> v) { return AbiValue::ListOf(std::move(v)); };
  auto strs = AbiValue::ListOf(
      {AbiValue::String("one"), AbiValue::String("two"), AbiValue::String("three")});
  // The first tail is 8 words, 0x100 bytes, so the second begins at 0x40 + 0x100 = 0x140. Offsets
  // inside a list count from behind its length word: two offsets take 0x40, and the first inner
  // list of 3 words moves the next one to 0xa0. The strings follow the same rule, with three
  // offsets (0x60) and two words for each string.
  std::string g = "2289b18c" + W(0x40) + W(0x140) +
                  // [[1,2],[3]]
                  W(2) + W(0x40) + W(0xa0) + W(2) + W(1) + W(2) + W(1) + W(3) +
                  // ["one","two","three"]
                  W(3) + W(0x60) + W(0xa0) + W(0xe0) + W(3) + Text("one") + W(3) + Text("two") +
                  W(5) + Text("three");
  RoundTrip(abi, "g", {inner({inner({U(1), U(2)}), inner({U(3)})}), strs}, g);
  // 2 head words, 8 for the nested list and 10 for the strings: 4 + 20 * 32 = 644.
  EXPECT_EQ(g.size() / 2, 644u);
}

TEST(AbiTest, TupleSignature) {
  ABI abi = Load(R"([{"type":"function","name":"f","inputs":[
    {"name":"s","type":"tuple","internalType":"struct Test.S","components":[
      {"name":"a","type":"uint256"},{"name":"b","type":"uint256[]"},
      {"name":"c","type":"tuple[]","internalType":"struct Test.T[]","components":[
        {"name":"x","type":"uint256"},{"name":"y","type":"uint256"}]}]},
    {"name":"t","type":"tuple","internalType":"struct Test.T","components":[
      {"name":"x","type":"uint256"},{"name":"y","type":"uint256"}]},
    {"name":"a","type":"uint256"}]}])");
  const Method& m = abi.Methods.at("f");
  // A tuple enters the signature as its component types in parentheses, without names, and an
  // array suffix follows the closing one. The selector below depends on this exact text.
  EXPECT_EQ(m.Sig, "f((uint256,uint256[],(uint256,uint256)[]),(uint256,uint256),uint256)");
  EXPECT_EQ(Hex(m.ID), "6f2be728");
  // The raw name comes from internalType, with the word struct and the dot dropped.
  EXPECT_EQ(m.Inputs.list[0].Type.TupleRawName, "TestS");
  EXPECT_EQ(m.Inputs.list[1].Type.TupleRawName, "TestT");

  auto t = [](uint64_t x, uint64_t y) {
    return AbiValue::Record("T", {{"X", std::nullopt, U(x)}, {"Y", std::nullopt, U(y)}});
  };
  // The records are called S and T with capital field names, where the ABI has TestS, TestT and
  // lower-case names; Pack takes them all the same.
  AbiValue s = AbiValue::Record("S", {{"A", std::nullopt, U(1)},
                                      {"B", std::nullopt, AbiValue::ListOf({U(2), U(3)})},
                                      {"C", std::nullopt, AbiValue::ListOf({t(4, 5), t(6, 7)})}});
  auto enc = abi.Pack("f", {s, t(8, 9), U(10)});
  ASSERT_TRUE(enc) << enc.error().Text();
  auto back = m.Inputs.Unpack(std::span(*enc).subspan(4));
  ASSERT_TRUE(back) << back.error().Text();
  // The second argument is t(8, 9), so its second field is 9. In the next line, the second element
  // of field C is t(6, 7), whose first field is 6.
  EXPECT_EQ((*back)[1].fields()[1].value, U(9));
  EXPECT_EQ((*back)[0].fields()[2].value.elems()[1].fields()[0].value, U(6));
  EXPECT_EQ(*abi.Pack("f", *back), *enc);
}

TEST(AbiTest, EntriesIdsAndOutputs) {
  ABI abi = Load(R"([
    {"type":"error","name":"InsufficientBalance","inputs":[{"name":"available","type":"uint256"},{"name":"required","type":"uint256"}]},
    {"type":"event","name":"Event","inputs":[{"name":"a","type":"uint256","indexed":true},{"name":"b","type":"bytes32"}]},
    {"type":"event","name":"Event2","inputs":[{"name":"a","type":"uint256","indexed":true},{"name":"b","type":"bytes32"}]},
    {"type":"function","name":"foo","inputs":[{"name":"a","type":"uint256"}],"outputs":[]},
    {"type":"function","name":"bar","inputs":[]},
    {"type":"event","name":"LogRewardHistory","inputs":[{"type":"address","indexed":true},{"type":"address","indexed":true},{"type":"uint256"},{"type":"string"},{"type":"uint8"}]},
    {"type":"event","name":"LogCommunityRewardPool","inputs":[{"type":"address","indexed":true},{"type":"uint256"}]}
  ])");
  // Ten characters are "0x" and the first four bytes of the id.
  EXPECT_EQ(abi.Errors.at("InsufficientBalance").ID.Hex().substr(0, 10), "0xcf479181");
  EXPECT_EQ(abi.Events.at("Event").ID.Hex().substr(0, 10), "0xb9b10fa6");
  EXPECT_EQ(abi.Events.at("Event2").ID.Hex().substr(0, 10), "0x672d1aed");
  EXPECT_EQ(Hex(abi.Methods.at("foo").ID), "2fbebd38");
  EXPECT_EQ(abi.Events.at("LogRewardHistory").ID.Hex(),
            "0x900928d4a48773c713a00e26efa83f1f9fe5a1e65bb937e6d8773daf54112983");
  EXPECT_EQ(abi.Events.at("LogCommunityRewardPool").ID.Hex(),
            "0x02cba861472fe08dca0820f37bb0d7194b85309abefa8ac3f04733b987ce8afc");
  // Inputs without a name are given arg and their position.
  EXPECT_EQ(abi.Events.at("LogCommunityRewardPool").String(),
            "event LogCommunityRewardPool(address indexed arg0, uint256 arg1)");

  // Empty outputs decode empty data; a function without an outputs key has nothing to decode.
  EXPECT_TRUE(abi.Unpack("foo", {}).value().empty());
  EXPECT_EQ(abi.Unpack("bar", {}).error().Text(),
            "abi: could not locate named method or event: bar");
  // The event's indexed input is skipped; a function's data must be whole words.
  auto word = FromHex(W(7));
  // Indexed inputs travel in the log's topics, so the one data word belongs to b and a single
  // value comes back.
  auto ev = abi.Unpack("Event", word);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 1u);
  EXPECT_EQ((*ev)[0].bytes()[31], 7);
  // 33 bytes are one word and a stray byte. For foo this is refused although it has no outputs to
  // decode, while the event below decodes its first word and ignores the rest.
  std::vector<uint8_t> odd(33, 0);
  std::string oddErr = abi.Unpack("foo", odd).error().Text();
  EXPECT_TRUE(oddErr.starts_with("abi: improperly formatted output: ")) << oddErr;
  EXPECT_TRUE(oddErr.ends_with(
      " - Bytes: [[0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]]"));
  EXPECT_EQ(abi.Unpack("Event", odd).value().size(), 1u);
  auto err = abi.Errors.at("InsufficientBalance");
  // Error data is laid out like a call: the first four bytes of the id, then the encoded
  // arguments.
  std::vector<uint8_t> data(err.ID.b.begin(), err.ID.b.begin() + 4);
  auto w = FromHex(W(1) + W(2));
  data.insert(data.end(), w.begin(), w.end());
  EXPECT_EQ(err.Unpack(data).value()[1], U(2));
  // This word starts with zero bytes and so does not match the error's selector.
  EXPECT_EQ(err.Unpack(word).error().Text(), "invalid data for unpacking");
}

TEST(AbiTest, FilingRules) {
  // Each text must fail with exactly this message. The value of type is compared with its case, so
  // "Function" is unknown, though keys are not, as "TYPE" further down shows. A receive entry
  // needs stateMutability itself; the older payable flag does not stand in for it.
  struct Case {
    std::string_view text, error;
  } cases[] = {
      {R"([{"name":"x"}])", "abi: could not recognize type  of field x"},
      {R"([{"type":"Function","name":"x"}])", "abi: could not recognize type Function of field x"},
      {R"([{"type":"receive","payable":true}])",
       "the statemutability of receive can only be payable"},
      {R"([{"type":"fallback"},{"type":"fallback"}])", "only single fallback is allowed"},
      {R"([{"type":"function","name":"f","inputs":[{"type":"uint"}]}])",
       "unsupported arg type: uint"},
      {R"([{"type":"function","name":"f","inputs":[{"type":7}]}])",
       "argument json err: json: cannot unmarshal number into field type of type string"},
  };
  for (const Case& c : cases) {
    auto r = JSON(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
  ABI abi = Load(R"([
    {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"v","type":"uint256"}]},
    {"type":"function","name":"transfer","inputs":[{"name":"to","type":"address"},{"name":"v","type":"uint256"},{"name":"d","type":"bytes"}]},
    {"type":"event","name":"E","inputs":[]},{"type":"event","name":"E","anonymous":true,"inputs":[]},
    {"type":"error","name":"R","inputs":[]},{"type":"error","name":"R","inputs":[{"type":"uint8"}]},
    {"TYPE":"receive","stateMutability":"payable"},
    {"type":"function","name":"v","stateMutability":"view","inputs":[{"name":"a","type":"uint256"}],"outputs":[{"type":"uint256"}]}
  ])");
  // The second transfer is filed under a numbered name, but its signature, and with it the
  // selector, uses the raw name.
  EXPECT_EQ(abi.Methods.at("transfer0").RawName, "transfer");
  EXPECT_EQ(abi.Methods.at("transfer0").Sig, "transfer(address,uint256,bytes)");
  // The anonymous flag is not part of the signature, so both events have the same id.
  EXPECT_EQ(abi.Events.at("E0").ID, abi.Events.at("E").ID);
  // Errors are not numbered: the later entry took the place of the first.
  EXPECT_EQ(abi.Errors.at("R").Sig, "R(uint8)");
  EXPECT_TRUE(abi.HasReceive());
  EXPECT_FALSE(abi.HasFallback());
  EXPECT_EQ(abi.Methods.at("v").String(), "function v(uint256 a) view returns(uint256)");
  EXPECT_TRUE(abi.Methods.at("v").IsConstant());
  auto to = AbiValue::FixedBytes(std::vector<uint8_t>(20, 1), Flavor::kAddress);
  auto enc = abi.Pack("transfer0", {to, U(1), AbiValue::Bytes({})});
  ASSERT_TRUE(enc);
  EXPECT_EQ(std::vector<uint8_t>(enc->begin(), enc->begin() + 4), abi.Methods.at("transfer0").ID);
  EXPECT_EQ(abi.Pack("nope", {}).error().Text(), "method 'nope' not found");
  EXPECT_TRUE(abi.Pack("", {}).value().empty());

  // The whole call data may be passed, since the lookup goes by the leading four bytes.
  auto m = abi.MethodById(*enc);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Name, "transfer0");
  // Too few bytes for a selector and a selector that matches nothing are separate errors.
  EXPECT_EQ(abi.MethodById(FromHex("010203")).error().Text(),
            "data too short (3 bytes) for abi method lookup");
  EXPECT_EQ(abi.MethodById(FromHex("01020304")).error().Text(), "no method with id: 0x01020304");
  EXPECT_EQ(abi.EventByID(common::Hash{}).error().Text(),
            "no event with id: 0x" + std::string(64, '0'));
}

TEST(AbiTest, Revert) {
  // The selector of Error(string), then the offset 0x20, the length 5 and the text padded to a
  // word.
  auto data = FromHex("08c379a0" + W(0x20) + W(5) + Text("nope!"));
  EXPECT_EQ(UnpackRevert(data).value(), "nope!");
  // Behind a selector other than Error(string) there is no reason to decode, so the data comes
  // back as hex without 0x. Fewer than four bytes is an error.
  EXPECT_EQ(UnpackRevert(FromHex("01020304")).value(), "01020304");
  EXPECT_EQ(UnpackRevert(FromHex("010203")).error().Text(), "invalid data for unpacking");
  // The selector matches but nothing follows it, so the failure is the one for empty data with
  // arguments expected.
  EXPECT_EQ(UnpackRevert(FromHex("08c379a0")).error().Text(),
            "abi: attempting to unmarshall an empty string while arguments are expected");
}

}  // namespace
}  // namespace wuzo_chain::cvm::abi
