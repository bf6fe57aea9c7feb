/*
 * Checks the Bech32 and Bech32m code against valid and invalid strings of both standards, then
 * against cases worked out here. Valid strings must decode to the expected version and encode back
 * to themselves in lower case. Invalid ones must fail with the right kind of error and, where a
 * text is given, with that exact message. Further tests take a checksum error apart, try the
 * encoders' edge cases and regroup bits in both directions.
 */
#include "keystore/v2/bech32/bech32.h"

#include <gtest/gtest.h>

namespace keystore::v2::bech32 {
namespace {

using platform::error::Error;
using platform::error::Is;

TEST(Bech32Test, ValidStringsOfBothStandards) {
  struct Case {
    std::string text;
    Version version;
  };
  // The strings meet both length limits: "a12uel5l" has the minimum of 8 characters and no data,
  // while the prefix of 83 characters makes exactly 90. In the strings that begin with "11" the
  // prefix is itself a '1', which works because the last '1' separates.
  const Case cases[] = {
      {"A12UEL5L", Version0},
      {"a12uel5l", Version0},
      {"an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
       Version0},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Version0},
      {"11" + std::string(82, 'q') + "c8247j", Version0},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Version0},
      {"?1ezyfcl", Version0},
      {"A1LQFN3A", VersionM},
      {"a1lqfn3a", VersionM},
      {"an83characterlonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11sg7hg6",
       VersionM},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", VersionM},
      {"11" + std::string(82, 'l') + "ludsr8", VersionM},
      {"split1checkupstagehandshakeupstreamerranterredcaperredlc445v", VersionM},
      {"?1v759aa", VersionM},
  };
  for (const Case& c : cases) {
    auto d = DecodeGeneric(c.text);
    // Has to stop the test on failure, since d holds no value to read after it.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(d->version, c.version) << c.text;
    std::string lower = c.text;
    // The cast matters because tolower is undefined for a negative char.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(d->hrp, lower.substr(0, lower.rfind('1')));
    // Encoding the decoded parts gives the lower-case string back.
    auto again = c.version == Version0 ? Encode(d->hrp, d->data) : EncodeM(d->hrp, d->data);
    // The comparison is with the lowered text because decoding does not keep the case: "A12UEL5L"
    // comes back as "a12uel5l".
    EXPECT_EQ(again.value(), lower);
  }
}

TEST(Bech32Test, InvalidStringsOfBothStandards) {
  struct Case {
    std::string text;
    Error kind;
    std::string message;  // the whole text; empty: only the kind is checked
  };
  // A prefix of 84 characters, the separator and six checksum characters make 91, one past the
  // limit.
  const std::string len91a =
      "an84characterslonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1569pvx";
  const std::string len91b =
      "an84characterslonghumanreadablepartthatcontainsthetheexcludedcharactersbioandnumber11d6pts4";
  // Some literals are split after a hex escape because the escape would otherwise take in the
  // digit '1' that follows. A byte such as 0x80 is expected in the message as the two-byte text of
  // that code point. In "abcdef1qpzry1x8gf2" the last '1' is at 12 with five characters after it,
  // one too few for a checksum, although an earlier '1' would leave enough.
  const Case cases[] = {
      // BIP-173
      {"\x20"
       "1nwldj5",
       ErrInvalidCharacter, "invalid character in string: ' '"},
      {"\x7f"
       "1axkwrx",
       ErrInvalidCharacter, "invalid character in string: '\x7f'"},
      {"\x80"
       "1eym55h",
       ErrInvalidCharacter, "invalid character in string: '\u0080'"},
      {len91a, ErrInvalidLength, "invalid bech32 string length 91"},
      {"pzry9x0s0muk", ErrInvalidSeparatorIndex, "invalid separator index -1"},
      {"1pzry9x0s0muk", ErrInvalidSeparatorIndex, "invalid separator index 0"},
      {"x1b4n0q5v", ErrNonCharsetChar, "invalid character not part of charset: 98"},
      {"li1dgmt3", ErrInvalidSeparatorIndex, "invalid separator index 2"},
      {"de1lg7wt\xff", ErrInvalidCharacter, "invalid character in string: '\u00ff'"},
      {"A1G7SGD8", ErrInvalidChecksum, ""},
      {"10a06t8", ErrInvalidLength, "invalid bech32 string length 7"},
      {"1qzzfhee", ErrInvalidSeparatorIndex, "invalid separator index 0"},
      // BIP-350
      {"\x20"
       "1xj0phk",
       ErrInvalidCharacter, ""},
      {"\x7f"
       "1g6xzxy",
       ErrInvalidCharacter, ""},
      {"\x80"
       "1vctc34",
       ErrInvalidCharacter, ""},
      {len91b, ErrInvalidLength, "invalid bech32 string length 91"},
      {"qyrz8wqd2c9m", ErrInvalidSeparatorIndex, "invalid separator index -1"},
      {"1qyrz8wqd2c9m", ErrInvalidSeparatorIndex, "invalid separator index 0"},
      {"y1b0jsk6g", ErrNonCharsetChar, "invalid character not part of charset: 98"},
      {"lt1igcx5c0", ErrNonCharsetChar, "invalid character not part of charset: 105"},
      {"in1muywd", ErrInvalidSeparatorIndex, "invalid separator index 2"},
      {"mm1crxm3i", ErrNonCharsetChar, "invalid character not part of charset: 105"},
      {"au1s5cgom", ErrNonCharsetChar, "invalid character not part of charset: 111"},
      {"M1VUXWEZ", ErrInvalidChecksum, ""},
      {"16plkw9", ErrInvalidLength, "invalid bech32 string length 7"},
      {"1p2gdwpf", ErrInvalidSeparatorIndex, "invalid separator index 0"},
      // Further edge cases.
      {"a12uEL5L", ErrMixedCase, "string not all lowercase or all uppercase"},
      {"abcdef1qpzry1x8gf2", ErrInvalidSeparatorIndex, "invalid separator index 12"},
      {"a12uel5m", ErrInvalidChecksum,
       "invalid checksum (expected (bech32=2uel5l, bech32m=lqfn3a), got 2uel5m)"},
  };
  for (const Case& c : cases) {
    auto d = DecodeGeneric(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    // The kind is tested apart from the text because most errors carry it as their cause, under a
    // message of their own.
    EXPECT_TRUE(Is(d.error(), c.kind)) << c.text << ": " << d.error().Text();
    if (!c.message.empty()) {
      EXPECT_EQ(d.error().Text(), c.message) << c.text;
    }
  }
  // The unlimited decoder reads past 90 characters.
  auto longer = DecodeNoLimitWithVersion(len91a);
  // The same strings failed above on length alone: with the limit lifted, their checksums hold.
  ASSERT_TRUE(longer.has_value()) << longer.error().Text();
  EXPECT_EQ(longer->version, Version0);
  EXPECT_TRUE(DecodeNoLimitWithVersion(len91b).has_value());
}

TEST(Bech32Test, ChecksumErrorNamesBothExpectedChecksums) {
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end.
  auto good = Encode("bc", std::string("\x00\x0e\x14\x0f", 4)).value();
  auto goodM = EncodeM("bc", std::string("\x00\x0e\x14\x0f", 4)).value();
  std::string bad = good;
  // "bc1" fills positions 0 to 2, so position 4 is the second data value. The choice of letter
  // makes sure that the character really changes and stays in the charset, so the failure is the
  // checksum's and not a bad character's.
  bad[4] = bad[4] == 'q' ? 'p' : 'q';
  auto d = DecodeGeneric(bad);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(Is(d.error(), ErrInvalidChecksum));
  // Expected and ExpectedM are for the altered payload; Actual is the string's last six.
  std::string payload = bad.substr(3, bad.size() - 9);
  std::string values;
  // Turns characters back into values by their place in the charset, without the decoder under
  // test.
  for (char ch : payload)
    values.push_back(
        static_cast<char>(std::string_view("qpzry9x8gf2tvdw0s3jn54khce6mua7l").find(ch)));
  // Encoding the altered values gives the checksums that would have made the string valid, which
  // are the two the error must name.
  std::string e0 = Encode("bc", values).value(), em = EncodeM("bc", values).value();
  EXPECT_EQ(d.error().Text(), "invalid checksum (expected (bech32=" + e0.substr(e0.size() - 6) +
                                  ", bech32m=" + em.substr(em.size() - 6) + "), got " +
                                  bad.substr(bad.size() - 6) + ")");
  // The same data under the two constants must give different strings; otherwise a decoder could
  // not tell the versions apart.
  EXPECT_NE(good, goodM);
}

TEST(Bech32Test, Encoding) {
  // Shows the prefix being lower-cased and empty data being accepted; the result is one of the
  // valid strings above.
  EXPECT_EQ(EncodeM("A", "").value(), "a1lqfn3a");
  // 0x20 is 32, the first value that does not fit in five bits; the 1 before it is valid, so the
  // check has to go past the first value.
  auto r = Encode("bc", std::string("\x01\x20", 2));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInvalidDataByte));
  EXPECT_EQ(r.error().Text(), "invalid data byte: 32");
  EXPECT_EQ(VersionToConsts.at(VersionM), VersionMConst);
  EXPECT_EQ(ConstsToVersion.at(Version0Const), Version0);
}

TEST(Bech32Test, ConvertBits) {
  std::string program;
  // The cast keeps the low eight bits, so the program also holds bytes above 0x7f, which would
  // show a sign error.
  for (int i = 0; i < 20; ++i) program.push_back(static_cast<char>(0x75 + 13 * i));
  auto five = ConvertBits(program, 8, 5, true);
  ASSERT_TRUE(five.has_value());
  // 20 bytes are 160 bits, exactly 32 groups of five, so nothing is padded and the way back leaves
  // no bits over.
  EXPECT_EQ(five->size(), 32u);
  for (char v : *five) EXPECT_LT(static_cast<uint8_t>(v), 32);
  EXPECT_EQ(ConvertBits(*five, 5, 8, false).value(), program);
  // 21 bytes give 33 values with a padded last group; back, 5 bits remain.
  EXPECT_EQ(ConvertBits(program + "x", 8, 5, true)->size(), 34u);

  struct Case {
    std::string data;
    uint8_t from, to;
    bool pad;
    Error err;
  };
  // The second case has 10 bits: f8 goes out and the two bits left are 01, which is refused
  // although two zero bits would pass. The last two cases give a group width just outside 1 to 8,
  // once on each side.
  const Case cases[] = {
      {"\x01", 5, 8, false, ErrInvalidIncompleteGroup},                      // 5 bits left
      {std::string("\x1f\x01", 2), 5, 8, false, ErrInvalidIncompleteGroup},  // nonzero bits left
      {"a", 0, 5, true, ErrInvalidBitGroups},
      {"a", 8, 9, true, ErrInvalidBitGroups},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertBits(c.data, c.from, c.to, c.pad).error(), c.err);
  // Two zero bits left over are dropped.
  EXPECT_EQ(ConvertBits(std::string("\x1f\x1c", 2), 5, 8, false).value(), "\xff");
}

}  // namespace
}  // namespace keystore::v2::bech32
