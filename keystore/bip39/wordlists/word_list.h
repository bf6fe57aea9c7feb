#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace keystore::bip39::wordlists {

// A word list with its reverse map, built once and never changed afterwards, so that any number
// of conversions may read it at once while another list is being made current.
class WordList {
 public:
  // A word that occurs twice maps to its later position.
  explicit WordList(std::vector<std::string> words);

  size_t size() const { return words_.size(); }
  const std::string& operator[](size_t i) const { return words_[i]; }
  const std::vector<std::string>& Words() const { return words_; }
  // The position of word, by exact bytes.
  std::optional<int> Index(const std::string& word) const;

 private:
  std::vector<std::string> words_;
  std::unordered_map<std::string, int> index_;
};

}  // namespace keystore::bip39::wordlists
