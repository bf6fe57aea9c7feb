#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace wuzoim::filestore {

// Base-128 varints of at most 10 bytes. A decode reports the bytes read, 0 when the input ends
// first and a negative count when the value overflows 64 bits.
struct VarintResult {
  uint64_t value = 0;
  int n = 0;
};

inline VarintResult Uvarint(std::span<const uint8_t> buf) {
  uint64_t x = 0;
  unsigned s = 0;
  for (size_t i = 0; i < buf.size(); i++) {
    if (i == 10) return {0, -static_cast<int>(i + 1)};
    uint8_t b = buf[i];
    if (b < 0x80) {
      if (i == 9 && b > 1) return {0, -static_cast<int>(i + 1)};
      return {x | uint64_t{b} << s, static_cast<int>(i + 1)};
    }
    x |= uint64_t{b & 0x7fu} << s;
    s += 7;
  }
  return {0, 0};
}

struct SvarintResult {
  int64_t value = 0;
  int n = 0;
};

inline SvarintResult Varint(std::span<const uint8_t> buf) {
  VarintResult u = Uvarint(buf);
  int64_t x = static_cast<int64_t>(u.value >> 1);
  if (u.value & 1) x = ~x;
  return {x, u.n};
}

inline void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

inline void AppendVarint(std::string& out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) << 1;
  if (v < 0) u = ~u;
  AppendUvarint(out, u);
}

}  // namespace wuzoim::filestore
