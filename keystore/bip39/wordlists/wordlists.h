#pragma once

// The nine standard BIP-39 word lists, embedded in the program at build time, and their
// start-up check against fixed CRC-32 values.

#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "keystore/bip39/wordlists/word_list.h"
#include "platform/error/error.h"

namespace keystore::bip39::wordlists {

// In the order of the start-up check.
enum Language {
  kChineseSimplified,
  kChineseTraditional,
  kCzech,
  kEnglish,
  kFrench,
  kItalian,
  kJapanese,
  kKorean,
  kSpanish,
  kLanguageCount,
};

using Texts = std::array<std::string_view, kLanguageCount>;

// The embedded texts: one word per line, each line ended by a line feed.
const Texts& EmbeddedTexts();

// The words of a text: white space trimmed at both ends, the rest split at every line feed.
std::vector<std::string> Split(std::string_view text);

// The first text, in Language order, whose CRC-32 differs from its list's fixed value, as an
// error with that list's text; success when all match.
platform::error::Error CheckTexts(const Texts& texts);

// Start-up: makes the exported lists and checks the embedded texts; a mismatch stops the
// program with the list's text.
void Init();
// The same over other texts, for showing the stop.
void Init(const Texts& texts);

// The exported lists, made from the embedded texts.
const std::shared_ptr<const WordList>& Get(Language language);
inline const std::shared_ptr<const WordList>& ChineseSimplified() {
  return Get(kChineseSimplified);
}
inline const std::shared_ptr<const WordList>& ChineseTraditional() {
  return Get(kChineseTraditional);
}
inline const std::shared_ptr<const WordList>& Czech() { return Get(kCzech); }
inline const std::shared_ptr<const WordList>& English() { return Get(kEnglish); }
inline const std::shared_ptr<const WordList>& French() { return Get(kFrench); }
inline const std::shared_ptr<const WordList>& Italian() { return Get(kItalian); }
inline const std::shared_ptr<const WordList>& Japanese() { return Get(kJapanese); }
inline const std::shared_ptr<const WordList>& Korean() { return Get(kKorean); }
inline const std::shared_ptr<const WordList>& Spanish() { return Get(kSpanish); }

}  // namespace keystore::bip39::wordlists
