/*
 * Builds the reverse map once in the constructor, so finding a word's position is a hash lookup
 * instead of a scan; an unknown word yields nullopt.
 */
#include "keystore/bip39/wordlists/word_list.h"

namespace keystore::bip39::wordlists {

WordList::WordList(std::vector<std::string> words) : words_(std::move(words)) {
  index_.reserve(words_.size());
  for (size_t i = 0; i < words_.size(); ++i) index_[words_[i]] = static_cast<int>(i);
}

std::optional<int> WordList::Index(const std::string& word) const {
  auto it = index_.find(word);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

}  // namespace keystore::bip39::wordlists
