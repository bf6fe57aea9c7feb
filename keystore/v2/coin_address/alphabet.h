#pragma once

// Base58 alphabet tables for hosts. The key store's own texts use the codec of the Bitcoin
// alphabet and need none of these.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace keystore::v2::coin_address {

struct Alphabet {
  std::array<char32_t, 58> encodeTable{};
  // The position of a character below 256, or -1.
  std::array<int16_t, 256> decodeTable{};
  // Characters from 256 on, as code point then position, one after the other.
  std::vector<int32_t> unicodeDecodeTable;
};

// alphabet is UTF-8 text of 58 characters; any other count stops the program.
Alphabet NewAlphabet(std::string_view alphabet);

// Built by the package's start-up.
const Alphabet& BitcoinAlphabet();
const Alphabet& IPFSAlphabet();
const Alphabet& FlickrAlphabet();
const Alphabet& RippleAlphabet();

// Start-up's part: builds the four tables.
void InitAlphabets();

}  // namespace keystore::v2::coin_address
