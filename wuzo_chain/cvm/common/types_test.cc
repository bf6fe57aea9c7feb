/*
 * Exercises the hash and address types through text, formatting, JSON, GraphQL, database columns
 * and random generation. Failure cases check the exact message or the error value, and several
 * also confirm that the old bytes remain. Lengths are strict in the readers but not in SetBytes
 * and HexToAddress, and both behaviours are pinned. Random generation runs on a scripted source,
 * so the drawn position and the bytes are known in advance. The shared constants are expected to
 * be set already by Init.
 */
#include "wuzo_chain/cvm/common/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <deque>

#include "wuzo_chain/cvm/common/hexutil/errors.h"

namespace wuzo_chain::cvm::common {
namespace {

std::string Lower(std::string s) {
  // The unsigned char parameter keeps tolower defined for characters that would be negative as
  // char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Fmt(const auto& v, char verb, bool sharp = false) {
  // Format appends, so starting empty leaves just its own output.
  std::string s;
  v.Format(s, verb, sharp);
  return s;
}

TEST(AddressTest, ChecksummedHexOfThePublishedExamples) {
  // The first four addresses mix cases, the next two come out all capitals and the last two all
  // lower case, so uniform letters are a valid checksum result too.
  for (const std::string want :
       {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
        "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
        "0xde709f2102306220921060314715629080e2fb77",
        "0x27b1fdb04752bbc536007a920d24acb045561c26"}) {
    Address a;
    // Reading the lower-case form first proves that Hex computes the capitals rather than keeping
    // those of the input.
    ASSERT_TRUE(a.UnmarshalText(Lower(want)).ok());  // either case is read
    EXPECT_EQ(a.Hex(), want);
    EXPECT_EQ(a.String(), want);
    EXPECT_EQ(a.MarshalText(), Lower(want));
    Address b;
    // The checksummed spelling must give the same bytes.
    ASSERT_TRUE(b.UnmarshalText(want).ok());
    EXPECT_EQ(a, b);
  }
}

TEST(AddressTest, FormatVerbs) {
  const Address a = HexToAddress("0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(Fmt(a, 'x'), "5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(Fmt(a, 'x', true), "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed");
  EXPECT_EQ(Fmt(a, 'X'), "5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED");
  EXPECT_EQ(Fmt(a, 'X', true), "0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED");
  // v, s and q show the checksummed text, whereas x, X, and the unknown verb show digits without
  // it.
  EXPECT_EQ(Fmt(a, 'v'), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  EXPECT_EQ(Fmt(a, 's'), "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed");
  EXPECT_EQ(Fmt(a, 'q'), "\"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\"");
  EXPECT_EQ(Fmt(a, 'd'),
            "[90 174 182 5 63 62 148 201 185 160 159 51 102 148 53 231 239 27 234 237]");
  EXPECT_EQ(Fmt(a, 't'), "%!t(address=5aaeb6053f3e94c9b9a09f33669435e7ef1beaed)");

  Hash h;
  h.b.fill(0xab);
  std::string ab, AB;
  for (int i = 0; i < 32; ++i) ab += "ab", AB += "AB";
  // A hash has no checksum, so its v form stays in lower case.
  EXPECT_EQ(Fmt(h, 'v'), "0x" + ab);
  EXPECT_EQ(Fmt(h, 's'), "0x" + ab);
  EXPECT_EQ(Fmt(h, 'x'), ab);
  EXPECT_EQ(Fmt(h, 'x', true), "0x" + ab);
  EXPECT_EQ(Fmt(h, 'X', true), "0X" + AB);
  EXPECT_EQ(Fmt(h, 'q'), "\"0x" + ab + "\"");
  EXPECT_EQ(Fmt(h, 'z'), "%!z(hash=" + ab + ")");
  // Text already in the string must be kept; 171 is 0xab in decimal.
  std::string out = "pre:";
  h.Format(out, 'd');
  EXPECT_TRUE(out.starts_with("pre:[171 171 ")) << out;
}

TEST(HashTest, TextAndBytes) {
  Hash zero;
  EXPECT_EQ(zero.Hex(), "0x" + std::string(64, '0'));
  Hash seq;
  for (int i = 0; i < 32; ++i) seq.b[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(seq.TerminalString(), "000102..1d1e1f");
  // As a number it loses its leading zeros: 000102... becomes 102...
  EXPECT_EQ(seq.Big().Text(16), "102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  Hash h;
  h.b.fill(0xff);
  // Two bytes land at positions 30 and 31, and the 0xff bytes before them are not cleared.
  h.SetBytes(std::vector<uint8_t>{0xaa, 0xbb});
  std::array<uint8_t, 32> want;
  want.fill(0xff);
  want[30] = 0xaa;
  want[31] = 0xbb;
  EXPECT_EQ(h.b, want);
  std::vector<uint8_t> forty(40);
  for (int i = 0; i < 40; ++i) forty[i] = static_cast<uint8_t>(i);
  // Of 40 bytes the first 8 are dropped, so the hash runs from 8 to 39.
  h.SetBytes(forty);
  EXPECT_EQ(h.b[0], 8);
  EXPECT_EQ(h.b[31], 39);

  // A single digit is accepted here, although the strict readers would call it an odd length.
  const Address a = HexToAddress("0x5");
  EXPECT_EQ(a.b[19], 5);
  EXPECT_EQ(std::count(a.b.begin(), a.b.end(), 0), 19);
  // 42 digits make 21 bytes, one too many, so the leading 0x11 is dropped.
  const Address longer = HexToAddress("0x" + std::string(2, '1') + std::string(40, 'e'));
  EXPECT_EQ(longer.MarshalText(), "0x" + std::string(40, 'e'));
  const Hash ah = longer.Hash();
  // Twelve padding bytes show as 24 zero digits.
  EXPECT_EQ(ah.Hex(), "0x" + std::string(24, '0') + std::string(40, 'e'));
}

TEST(HashTest, ReadersLeaveTheValueOnError) {
  Hash h;
  h.b.fill(0x11);
  const Hash before = h;
  EXPECT_EQ(h.UnmarshalText("0x" + std::string(62, 'a')).Text(),
            "hex string has length 62, want 64 for Hash");
  // The first 31 pairs are good, so a reader that wrote as it went would leave 0xaa bytes behind.
  EXPECT_EQ(h.UnmarshalText("0x" + std::string(63, 'a') + "z"), hexutil::ErrSyntax);
  // JSON null is an error like other non-strings and does not reset the value.
  auto info = hexutil::AsJSONTypeError(h.UnmarshalJSON("null"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Type, hashT);
  EXPECT_EQ(h, before);
  ASSERT_TRUE(h.UnmarshalJSON("\"0x" + std::string(64, 'B') + "\"").ok());
  EXPECT_EQ(h.b[0], 0xbb);

  Address a;
  // zz and 38 zeros make the 40 digits wanted, so the length check passes and the bad characters
  // are reported.
  info = hexutil::AsJSONTypeError(a.UnmarshalJSON("\"0xzz" + std::string(38, '0') + "\""));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Value, "invalid hex string");
  EXPECT_EQ(info->Type, addressT);
  EXPECT_EQ(a, Address{});
}

TEST(HashTest, ScanValueAndGraphQL) {
  Hash h;
  // One byte short is refused rather than padded.
  EXPECT_EQ(h.Scan(std::vector<uint8_t>(31)).Text(),
            "can't scan []byte of len 31 into Hash, want 32");
  EXPECT_EQ(h.Scan(std::string("x")).Text(), "can't scan string into Hash");
  EXPECT_EQ(h.Scan(int64_t{1}).Text(), "can't scan int64 into Hash");
  ASSERT_TRUE(h.Scan(std::vector<uint8_t>(32, 3)).ok());
  EXPECT_EQ(std::get<std::vector<uint8_t>>(h.Value()), std::vector<uint8_t>(32, 3));
  Address a;
  EXPECT_EQ(a.Scan(std::vector<uint8_t>(32)).Text(),
            "can't scan []byte of len 32 into Address, want 20");
  // A default column value holds the first alternative, which is named <nil>.
  EXPECT_EQ(a.Scan(ColumnValue{}).Text(), "can't scan <nil> into Address");
  ASSERT_TRUE(a.Scan(std::vector<uint8_t>(20, 4)).ok());
  EXPECT_EQ(std::get<std::vector<uint8_t>>(a.Value()), std::vector<uint8_t>(20, 4));

  EXPECT_TRUE(Hash::ImplementsGraphQLType("Bytes32"));
  EXPECT_FALSE(Hash::ImplementsGraphQLType("Address"));
  EXPECT_TRUE(Address::ImplementsGraphQLType("Address"));
  EXPECT_EQ(h.UnmarshalGraphQL(int32_t{1}).Text(), "unexpected type int32 for Hash");
  EXPECT_EQ(a.UnmarshalGraphQL(true).Text(), "unexpected type bool for Address");
  ASSERT_TRUE(a.UnmarshalGraphQL(std::string("0x" + std::string(40, 'c'))).ok());
  EXPECT_EQ(a.b[0], 0xcc);
  // The count in the message is of hex digits without the prefix, not of bytes.
  EXPECT_EQ(h.UnmarshalGraphQL(std::string("0x12")).Text(),
            "hex string has length 2, want 64 for Hash");
}

// A scripted random source.
class FakeRandom : public RandomSource {
 public:
  // Positions that Intn hands out in order. Each Generate call takes one, so there must be an
  // entry per call: front on an empty deque is undefined.
  std::deque<int> intn;
  // Starting at 0x100 makes the low bytes run 0x00, 0x01, 0x02, which shows that the higher bits
  // are ignored.
  uint32_t next = 0x100;
  int Intn(int n) override {
    // Generate must offer all 32 positions to the draw.
    EXPECT_EQ(n, 32);
    const int v = intn.front();
    intn.pop_front();
    return v;
  }
  uint32_t Uint32() override { return next++; }
};

TEST(HashTest, GenerateKeepsBytesUpToTheDrawnPosition) {
  Hash h;
  h.b.fill(0xee);
  FakeRandom rand;
  // The first call keeps bytes 0 to 28 and redraws three; the second keeps the whole hash.
  rand.intn = {28, 31};
  const Hash g = h.Generate(rand, 0);
  for (int i = 0; i <= 28; ++i) EXPECT_EQ(g.b[i], 0xee) << i;
  EXPECT_EQ(g.b[31], 0x00);  // low byte of 0x100, drawn first for the last byte
  EXPECT_EQ(g.b[30], 0x01);
  EXPECT_EQ(g.b[29], 0x02);
  EXPECT_EQ(h.Generate(rand, 7), h);  // m = 31 draws nothing
}

TEST(CommonTest, Constants) {
  EXPECT_EQ(Big0, BigInt(0));
  EXPECT_EQ(Big1, BigInt(1));
  EXPECT_EQ(Big2, BigInt(2));
  EXPECT_EQ(Big3, BigInt(3));
  EXPECT_EQ(Big32, BigInt(32));
  EXPECT_EQ(Big256, BigInt(256));
  EXPECT_EQ(Big257, BigInt(257));
}

}  // namespace
}  // namespace wuzo_chain::cvm::common
