/*
 * Turns the embedded word texts into one list per language and checks the texts by CRC-32 at
 * start-up. EmbeddedTexts gives views of the linked-in arrays, Split cuts a text into words, and
 * Get builds the lists when first called and keeps them for the life of the process. CheckTexts
 * works on the texts alone, and Init stops the program when it reports an error.
 */
#include "keystore/bip39/wordlists/wordlists.h"

#include <fmt/format.h>
#include <zlib.h>

#include "platform/log/abnormal_stop.h"

namespace keystore::bip39::wordlists {

namespace embedded {
#define KEYSTORE_BIP39_LIST(name)    \
  extern const unsigned char name[]; \
  extern const size_t name##_size;
KEYSTORE_BIP39_LIST(chinese_simplified)
KEYSTORE_BIP39_LIST(chinese_traditional)
KEYSTORE_BIP39_LIST(czech)
KEYSTORE_BIP39_LIST(english)
KEYSTORE_BIP39_LIST(french)
KEYSTORE_BIP39_LIST(italian)
KEYSTORE_BIP39_LIST(japanese)
KEYSTORE_BIP39_LIST(korean)
KEYSTORE_BIP39_LIST(spanish)
#undef KEYSTORE_BIP39_LIST
}  // namespace embedded

namespace {

std::string_view View(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

struct Expected {
  uint32_t crc;
  const char* name;
};

// Row i is compared with texts[i], and Get indexes by Language, so this table, EmbeddedTexts and
// the enum must keep one order.
constexpr std::array<Expected, kLanguageCount> kExpected = {{
    {0xe3721bbf, "chineseSimplified"},
    {0x3c20b443, "chineseTraditional"},
    {0xd1b5fda0, "czech"},
    {0xc1dbd296, "english"},
    {0x3e56b216, "french"},
    {0x2fc7d07e, "italian"},
    {0x0acc1419, "japanese"},
    {0x4ef461eb, "korean"},
    {0x266e4f3d, "spanish"},
}};

bool IsTrimmedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

const Texts& EmbeddedTexts() {
  using namespace embedded;
  static const Texts texts = {
      View(chinese_simplified, chinese_simplified_size),
      View(chinese_traditional, chinese_traditional_size),
      View(czech, czech_size),
      View(english, english_size),
      View(french, french_size),
      View(italian, italian_size),
      View(japanese, japanese_size),
      View(korean, korean_size),
      View(spanish, spanish_size),
  };
  return texts;
}

// Trimming comes first because a text of two words ending in a line feed would otherwise yield an
// empty third word. Empty lines inside the text stay as empty words, and an empty text gives one
// empty word.
std::vector<std::string> Split(std::string_view text) {
  while (!text.empty() && IsTrimmedSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsTrimmedSpace(text.back())) text.remove_suffix(1);
  std::vector<std::string> words;
  for (;;) {
    size_t lf = text.find('\n');
    words.emplace_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return words;
}

platform::error::Error CheckTexts(const Texts& texts) {
  for (size_t i = 0; i < kLanguageCount; ++i) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // The texts are tens of kilobytes, far below zlib's uInt limit.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(texts[i].data()),
                static_cast<uInt>(texts[i].size()));
    if (crc == kExpected[i].crc) continue;
    if (i == kJapanese) {
      return platform::error::Error::New(
          fmt::format("{} checksum invalid: {:x}", kExpected[i].name, crc));
    }
    return platform::error::Error::New(fmt::format("{} checksum invalid", kExpected[i].name));
  }
  return {};
}

const std::shared_ptr<const WordList>& Get(Language language) {
  // Built once, by the first call, for all languages together; C++ makes other threads that call
  // meanwhile wait until it is done.
  static const std::array<std::shared_ptr<const WordList>, kLanguageCount> lists = [] {
    std::array<std::shared_ptr<const WordList>, kLanguageCount> l;
    for (size_t i = 0; i < kLanguageCount; ++i) {
      l[i] = std::make_shared<const WordList>(Split(EmbeddedTexts()[i]));
    }
    return l;
  }();
  return lists[language];
}

void Init() { Init(EmbeddedTexts()); }

void Init(const Texts& texts) {
  // Builds the lists now rather than in the first conversion; they come from the embedded texts,
  // whichever texts are passed in to be checked.
  Get(kEnglish);
  if (auto err = CheckTexts(texts); !err.ok()) platform::log::AbnormalStop(err.Text(), 1);
}

}  // namespace keystore::bip39::wordlists
