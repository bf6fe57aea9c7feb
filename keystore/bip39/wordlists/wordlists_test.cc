/*
 * Holds the embedded word lists to fixed sizes, CRC-32 values and first words, then feeds altered
 * copies to CheckTexts and small made-up inputs to Split and WordList. A Texts array only views
 * its strings, so each altered string has to outlive the check that reads it. The last test runs
 * Init over such a copy and expects the process to stop.
 */
#include "keystore/bip39/wordlists/wordlists.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <set>

namespace keystore::bip39::wordlists {
namespace {

uint32_t Crc(std::string_view t) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(t.data()),
               static_cast<uInt>(t.size()));
}

TEST(WordListsTest, SizesAndChecksums) {
  struct Row {
    Language language;
    size_t bytes;
    uint32_t crc;
    const char* first;
  };
  // A Chinese line is three UTF-8 bytes and a line feed: 2048 * 4 = 8192. The Spanish word is cut
  // into two literals because a hex escape takes in the hex digits after it, so \x81baco would
  // read on through b, a and c.
  const Row rows[] = {
      {kChineseSimplified, 8192, 0xe3721bbf, "的"},
      {kChineseTraditional, 8192, 0x3c20b443, "的"},
      {kCzech, 14945, 0xd1b5fda0, "abdikace"},
      {kEnglish, 13116, 0xc1dbd296, "abandon"},
      {kFrench, 16777, 0x3e56b216, "abaisser"},
      {kItalian, 16033, 0x2fc7d07e, "abaco"},
      {kJapanese, 26423, 0x0acc1419, "あいこくしん"},
      {kKorean, 37832, 0x4ef461eb, "\xe1\x84\x80\xe1\x85\xa1\xe1\x84\x80\xe1\x85\xa7\xe1\x86\xa8"},
      {kSpanish, 13996, 0x266e4f3d,
       "a\xcc\x81"
       "baco"},
  };
  for (const Row& r : rows) {
    std::string_view text = EmbeddedTexts()[r.language];
    EXPECT_EQ(text.size(), r.bytes) << r.language;
    EXPECT_EQ(Crc(text), r.crc) << r.language;
    const WordList& list = *Get(r.language);
    ASSERT_EQ(list.size(), 2048u) << r.language;
    EXPECT_EQ(list[0], r.first) << r.language;
    // A set drops repeats, so 2048 left means that no word occurs twice.
    EXPECT_EQ(std::set<std::string>(list.Words().begin(), list.Words().end()).size(), 2048u);
    EXPECT_EQ(list.Index(list[2047]), 2047);
  }
  // Stored decomposed: voiced kana as base and combining mark, never precomposed.
  EXPECT_NE(EmbeddedTexts()[kJapanese].find("\xe3\x82\x99"), std::string_view::npos);
  EXPECT_EQ(EmbeddedTexts()[kJapanese].find("が"), std::string_view::npos);
  EXPECT_EQ((*English())[3], "about");
  EXPECT_EQ(English()->Index("zoo"), 2047);
  EXPECT_EQ(English()->Index("Zoo"), std::nullopt);
  EXPECT_TRUE(CheckTexts(EmbeddedTexts()).ok());
}

TEST(WordListsTest, AlteredTextsFailTheirCheck) {
  Texts texts = EmbeddedTexts();
  std::string english(texts[kEnglish]);
  // Flips a single bit, which a CRC-32 cannot miss.
  english[100] ^= 0x20;
  texts[kEnglish] = english;
  EXPECT_EQ(CheckTexts(texts).Text(), "english checksum invalid");

  // The first failing list in check order is reported; Japanese names the computed value.
  texts = EmbeddedTexts();
  std::string japanese(texts[kJapanese]);
  // Drops the final line feed. Split would trim it anyway, so the words stay the same and only the
  // CRC over the raw bytes shows the change.
  japanese.pop_back();
  texts[kJapanese] = japanese;
  texts[kKorean] = "x";
  EXPECT_EQ(CheckTexts(texts).Text(),
            "japanese checksum invalid: " + fmt::format("{:x}", Crc(japanese)));
}

TEST(WordListsTest, SplitTrimsAndCutsAtLineFeeds) {
  // The outer white space goes; the empty line inside stays as an empty word.
  EXPECT_EQ(Split(" a\nb\n\nc \n\n"), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("a\r\nb\n"), (std::vector<std::string>{"a\r", "b"}));
}

TEST(WordListsTest, RepeatedWordMapsToItsLaterPosition) {
  WordList list({"a", "b", "a"});
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.Index("a"), 2);
  EXPECT_EQ(list.Index("b"), 1);
  EXPECT_EQ(list.Index("c"), std::nullopt);
}

TEST(WordListsDeathTest, StartUpStopsOnAnAlteredList) {
  Texts texts = EmbeddedTexts();
  std::string czech(texts[kCzech]);
  czech[0] = 'A';
  texts[kCzech] = czech;
  // Init runs in a child process, so its exit does not end the test program.
  EXPECT_EXIT(Init(texts), ::testing::ExitedWithCode(1), "czech checksum invalid");
}

}  // namespace
}  // namespace keystore::bip39::wordlists
