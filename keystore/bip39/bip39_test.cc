/*
 * Checks the conversions in both directions, first against a file of reference vectors and then on
 * sentences picked for their length, spacing, checksum or language. The tests share the
 * process-wide current list, so those that change it put English back before they end. The last
 * one runs explicit conversions on several threads while another thread keeps replacing that list.
 */
#include "keystore/bip39/bip39.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto/sha2.h"
#include "platform/testenv/testenv.h"

namespace keystore::bip39 {
namespace bip39_test {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Expects an even number of hex digits; a single one left at the end is dropped.
std::string Unhex(std::string_view h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    s.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return s;
}

// The sentence of 16 zero bytes: eleven times index 0, then index 3, which is the 4-bit checksum
// alone.
const std::string kAbout =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
const std::string kLegal =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

const WordList& English() { return *wordlists::English(); }

size_t Words(const std::string& s) { return std::count(s.begin(), s.end(), ' ') + 1; }

TEST(Bip39Test, ReferenceVectors) {
  const std::string vectors =
      platform::testenv::SourcePath("keystore/bip39/testdata/trezor_vectors.txt");
  std::ifstream in(vectors);
  ASSERT_TRUE(in) << vectors;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string entropyHex, sentence, seedHex;
    std::getline(fields, entropyHex, '\t');
    std::getline(fields, sentence, '\t');
    std::getline(fields, seedHex, '\t');
    const std::string entropy = Unhex(entropyHex);
    EXPECT_EQ(NewMnemonic(entropy, English()).value(), sentence);
    EXPECT_EQ(EntropyFromMnemonic(sentence, English()).value(), entropy);
    EXPECT_EQ(MnemonicToByteArray(sentence, English(), true).value(), entropy);
    // One byte more than the entropy, as the 4 to 8 checksum bits spill into a further byte.
    EXPECT_EQ(MnemonicToByteArray(sentence, English()).value().size(), entropy.size() + 1);
    EXPECT_EQ(Hex(NewSeedWithErrorChecking(sentence, "TREZOR", English())->view()), seedHex);
    ++n;
  }
  // Without the count a file cut short or emptied would still pass.
  EXPECT_EQ(n, 24);
}

TEST(Bip39Test, EdgeCases) {
  // Sizes and the checksum bits carried by the last word.
  EXPECT_EQ(Words(NewMnemonic(std::string(20, '\x11'), English())->Str()), 15u);
  std::string e32(32, '\x5a');
  std::string s24 = NewMnemonic(e32, English())->Str();
  EXPECT_EQ(Words(s24), 24u);
  int last = *English().Index(s24.substr(s24.rfind(' ') + 1));
  // 24 words hold 256 bits of entropy and 8 of checksum, so the low byte of the last index is the
  // first byte of the hash.
  EXPECT_EQ(last & 0xff, static_cast<uint8_t>(platform::crypto::Sha256(e32)[0]));
  EXPECT_EQ(Hex(MnemonicToByteArray(kAbout, English())->view()),
            "0000000000000000000000000000000003");

  // 15 and 17 bytes are not multiples of 32 bits; 0 is too short and 36, though a multiple, is 288
  // bits.
  for (size_t len : {0, 15, 17, 36}) {
    auto r = NewMnemonic(std::string(len, '\0'), English());
    EXPECT_EQ(r.error(), ErrEntropyLengthInvalid) << len;
  }

  auto repeat = [](const std::string& w, int n, const char* sep = " ") {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? sep : "") + w;
    return s;
  };
  struct Case {
    std::string sentence;
    platform::error::Error entropyErr;  // of EntropyFromMnemonic; empty: it succeeds
    platform::error::Error arrayErr;    // of MnemonicToByteArray
  };
  const std::vector<Case> cases = {
      {repeat("abandon", 11), ErrInvalidMnemonic, ErrInvalidMnemonic},
      {repeat("abandon", 13), ErrInvalidMnemonic, ErrInvalidMnemonic},
      {repeat("abandon", 27), ErrInvalidMnemonic, ErrInvalidMnemonic},
      {"", ErrInvalidMnemonic, ErrInvalidMnemonic},
      // Twelve times the first word: checksum bits 0 against the expected 3.
      {repeat("abandon", 12), ErrChecksumIncorrect, ErrInvalidMnemonic},
      // A double blank: 13 pieces at single spaces. For this sentence the packed number is 3
      // either way and still matches; for any other it does not.
      {"abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "about",
       {},
       {}},
      {"legal  winner thank year wave sausage worth useful legal winner thank yellow",
       {},
       ErrChecksumIncorrect},
      // Other white space separates words for the entropy only.
      {"abandon\tabandon\nabandon\u3000abandon\u00a0abandon abandon abandon abandon abandon "
       "abandon abandon about",
       {},
       ErrChecksumIncorrect},
      {" " + kLegal + " ", {}, ErrChecksumIncorrect},
  };
  for (const Case& c : cases) {
    auto e = EntropyFromMnemonic(c.sentence, English());
    if (c.entropyErr.ok()) {
      EXPECT_TRUE(e.has_value()) << c.sentence;
    } else {
      EXPECT_EQ(e.error(), c.entropyErr) << c.sentence << ": " << e.error().Text();
    }
    auto a = MnemonicToByteArray(c.sentence, English());
    if (c.arrayErr.ok()) {
      EXPECT_TRUE(a.has_value()) << c.sentence;
    } else {
      EXPECT_EQ(a.error(), c.arrayErr) << c.sentence << ": " << a.error().Text();
    }
  }
  // Picked by position, here and for cases[6] below, so a new case belongs at the end of the
  // table.
  const std::string doubled = cases[5].sentence;
  // The 13 pieces hold 143 bits, of which the first 128 are zero and make up the raw entropy.
  EXPECT_EQ(MnemonicToByteArray(doubled, English(), true).value(), std::string(16, '\0'));
  auto seedDoubled = NewSeedWithErrorChecking(doubled, "", English());
  ASSERT_TRUE(seedDoubled.has_value());
  // The seed is derived from the sentence byte for byte, so the extra blank changes it although
  // the entropy is the same.
  EXPECT_NE(*seedDoubled, NewSeedWithErrorChecking(kAbout, "", English()).value());
  EXPECT_EQ(NewSeedWithErrorChecking(cases[6].sentence, "", English()).error(),
            ErrChecksumIncorrect);

  // A word outside the list is named by position only.
  auto bad = EntropyFromMnemonic("abandon abandon secretword" + kAbout.substr(23), English());
  // substr(23) cuts off the first three words, which puts secretword in third place; the text must
  // not contain it.
  EXPECT_EQ(bad.error().Text(), "word #3 not found in reverse map");
  // The lookup compares exact bytes, so a capital letter is enough to miss.
  EXPECT_EQ(EntropyFromMnemonic("Abandon" + kAbout.substr(7), English()).error().Text(),
            "word #1 not found in reverse map");
}

TEST(Bip39Test, CurrentListFacade) {
  Init();
  EXPECT_EQ(GetWordList(), wordlists::English());
  EXPECT_EQ(EntropyFromMnemonic(kAbout).value(), std::string(16, '\0'));
  SetWordList(wordlists::ChineseSimplified());
  EXPECT_EQ(EntropyFromMnemonic(kAbout).error().Text(), "word #1 not found in reverse map");
  std::string zh = NewMnemonic(std::string(16, '\0'))->Str();
  // The first word takes three bytes in UTF-8 and the fourth is the joining space.
  EXPECT_EQ(zh.substr(0, 4), "的 ");
  // Goes through the overload that builds a new list from plain words, so equal results show that
  // the words alone decide.
  SetWordList(English().Words());
  EXPECT_EQ(NewMnemonic(std::string(16, '\0')).value(), kAbout);
  EXPECT_EQ(NewSeedWithErrorChecking(kAbout, "TREZOR").value(),
            NewSeedWithErrorChecking(kAbout, "TREZOR", English()).value());
  // The list outlives the test, so English is restored for whatever runs next in this process.
  SetWordList(wordlists::English());
}

TEST(Bip39Test, JapaneseWordsJoinedByAsciiSpaces) {
  const WordList& ja = *wordlists::Japanese();
  std::string e(16, '\x42');
  std::string s = NewMnemonic(e, ja)->Str();
  EXPECT_EQ(Words(s), 12u);
  EXPECT_EQ(s.find("\u3000"), std::string::npos);
  EXPECT_EQ(EntropyFromMnemonic(s, ja).value(), e);
  EXPECT_TRUE(NewSeedWithErrorChecking(s, "", ja).has_value());
  // Joined the BIP's way, with ideographic spaces, the sentence still gives its entropy.
  std::string ideographic;
  // Going byte by byte is possible because 0x20 never occurs inside a multi-byte UTF-8 character.
  for (char c : s) ideographic += c == ' ' ? std::string("\u3000") : std::string(1, c);
  EXPECT_EQ(EntropyFromMnemonic(ideographic, ja).value(), e);
}

TEST(Bip39Test, ConcurrentLanguages) {
  std::atomic<bool> stop = false;
  // A host flipping the facade's list meanwhile changes nothing for explicit conversions, and a
  // facade reader always sees a whole list.
  std::thread flipper([&] {
    for (int i = 0; !stop; ++i) {
      SetWordList(i % 2 ? wordlists::ChineseSimplified() : wordlists::English());
      auto list = GetWordList();
      // A failed ASSERT here returns from the lambda only, which ends this thread but not the
      // test.
      ASSERT_EQ(list->size(), 2048u);
      ASSERT_EQ(list->Index((*list)[2047]), 2047);
    }
  });
  std::vector<std::thread> workers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      const WordList& list = t % 2 ? *wordlists::ChineseSimplified() : English();
      for (int i = 0; i < 300; ++i) {
        // Lengths run through 16, 20, 24, 28 and 32 bytes, and the fill byte changes with thread
        // and round.
        std::string e(16 + 4 * (i % 5), static_cast<char>(t * 31 + i));
        auto s = NewMnemonic(e, list);
        if (!s) {
          ++failures;
          continue;
        }
        auto back = EntropyFromMnemonic(s->view(), list);
        if (!back || !(*back == e)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers are joined, so the list keeps changing for as long as they convert.
  stop = true;
  flipper.join();
  EXPECT_EQ(failures, 0);
  SetWordList(wordlists::English());
}

}  // namespace bip39_test
}  // namespace keystore::bip39
