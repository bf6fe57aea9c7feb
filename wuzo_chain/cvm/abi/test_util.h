/*
 * Converts between bytes and the lower-case hex in which the tests state expected encodings.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wuzo_chain::cvm::abi::testing {

// Expects hex digits in either case and no prefix; an odd last digit is ignored.
inline std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
  }
  return out;
}

inline std::string Hex(const std::vector<uint8_t>& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// One word holding n.
inline std::string W(uint64_t n) {
  // Digits are filled from the right: 255 gives 62 zeros and "ff".
  std::string s(64, '0');
  for (int i = 63; n; --i, n >>= 4) s[i] = "0123456789abcdef"[n & 15];
  return s;
}

// Text bytes left-aligned in whole words.
inline std::string Text(std::string_view t) {
  std::string s = Hex(std::vector<uint8_t>(t.begin(), t.end()));
  // 64 digits make a word: 6 digits grow to 64, and none stay none.
  s.resize((s.size() + 63) / 64 * 64, '0');
  return s;
}

}  // namespace wuzo_chain::cvm::abi::testing
