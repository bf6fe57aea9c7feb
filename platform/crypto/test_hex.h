/*
 * Converts between raw bytes and hexadecimal text, writing lower case and reading either case.
 */
#pragma once

// Hexadecimal helpers for the crypto tests' tables.

#include <string>
#include <string_view>

namespace platform::crypto::testing {

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Expects valid hex digits; a last unpaired one is ignored. Setting bit 0x20 folds case, so 'F'
// becomes 'f' and yields 5 + 10 = 15.
inline std::string Unhex(std::string_view h) {
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    s.push_back(static_cast<char>(v(h[i]) << 4 | v(h[i + 1])));
  return s;
}

}  // namespace platform::crypto::testing
