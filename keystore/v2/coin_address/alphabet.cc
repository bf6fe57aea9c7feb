/*
 * Turns texts of 58 characters into tables that map a position to its character and a character
 * back to its position. The four named alphabets live in one static object, which InitAlphabets
 * fills in place and without a lock. It therefore has to finish before any thread reads a getter's
 * table; until then the tables hold only zeros.
 */
#include "keystore/v2/coin_address/alphabet.h"

#include <fmt/format.h>

#include "platform/log/abnormal_stop.h"

namespace keystore::v2::coin_address {
namespace {

// Code points of UTF-8 text; a byte that starts no valid sequence counts as one character.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    // The lead byte's top bits give the length: 110 is 2 bytes, 1110 is 3, 11110 is 4. A
    // continuation byte gives 0 and is refused.
    const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (int k = 1; ok && k < len; ++k) {
      const auto c = static_cast<uint8_t>(s[i + k]);
      ok = (c >> 6) == 2;
      // Each continuation byte adds 6 bits: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
      cp = cp << 6 | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Moves on by one byte only, so the bytes after a bad lead are judged afresh.
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

struct Tables {
  Alphabet bitcoin, ipfs, flickr, ripple;
};

Tables& tables() {
  static Tables t;
  return t;
}

}  // namespace

Alphabet NewAlphabet(std::string_view alphabet) {
  const std::vector<char32_t> cps = CodePoints(alphabet);
  if (cps.size() != 58) {
    platform::log::AbnormalStop(fmt::format("Base58 Alphabet length must 58, but {}", cps.size()),
                                1);
  }
  Alphabet a;
  // The array starts as zeros, and 0 is a valid position, so unused characters need -1.
  a.decodeTable.fill(-1);
  // Room for 58 pairs of code point and position.
  a.unicodeDecodeTable.reserve(116);
  for (int i = 0; i < 58; ++i) {
    a.encodeTable[i] = cps[i];
    if (cps[i] < 256) {
      a.decodeTable[cps[i]] = static_cast<int16_t>(i);
    } else {
      a.unicodeDecodeTable.push_back(static_cast<int32_t>(cps[i]));
      a.unicodeDecodeTable.push_back(i);
    }
  }
  return a;
}

const Alphabet& BitcoinAlphabet() { return tables().bitcoin; }
const Alphabet& IPFSAlphabet() { return tables().ipfs; }
const Alphabet& FlickrAlphabet() { return tables().flickr; }
const Alphabet& RippleAlphabet() { return tables().ripple; }

void InitAlphabets() {
  static constexpr std::string_view kBitcoin =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  Tables& t = tables();
  t.bitcoin = NewAlphabet(kBitcoin);
  t.ipfs = NewAlphabet(kBitcoin);
  t.flickr = NewAlphabet("123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ");
  t.ripple = NewAlphabet("rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz");
}

}  // namespace keystore::v2::coin_address
