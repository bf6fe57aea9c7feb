#pragma once

// Node ids read as unsigned big-endian 256-bit numbers: XOR distance, order, and the byte forms
// the overlay hands back.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellnet::nodeStore {

class U256 {
 public:
  constexpr U256() = default;
  static constexpr U256 FromUint64(uint64_t v) {
    U256 x;
    x.w_[3] = v;
    return x;
  }
  // Big-endian bytes; leading zero bytes do not change the value. Ids are at most 32 bytes: a
  // longer string is read by its last 32.
  static U256 FromBytes(std::string_view b);
  static U256 Max();

  // The minimal big-endian form: no leading zero byte (empty for 0).
  std::string Bytes() const;
  // The minimal form with zero bytes in front up to the width; never shortened.
  std::string FullBytes(size_t width) const;

  // This number with bit i (0 the least significant, i < 256) flipped.
  U256 FlipBit(unsigned i) const;
  bool IsZero() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }

  friend U256 operator^(const U256& a, const U256& b) {
    U256 x;
    for (int i = 0; i < 4; i++) x.w_[i] = a.w_[i] ^ b.w_[i];
    return x;
  }
  // Modulo 2^256.
  friend U256 operator-(const U256& a, const U256& b);
  U256 DivSmall(uint64_t d) const;
  U256 MulSmall(uint64_t m) const;  // modulo 2^256
  friend bool operator==(const U256&, const U256&) = default;
  friend std::strong_ordering operator<=>(const U256& a, const U256& b) { return a.w_ <=> b.w_; }

  // |a - b|.
  static U256 AbsDiff(const U256& a, const U256& b) { return a < b ? b - a : a - b; }

 private:
  std::array<uint64_t, 4> w_{};  // most significant word first
};

// The XOR distance of two ids as a number.
inline U256 Distance(std::string_view a, std::string_view b) {
  return U256::FromBytes(a) ^ U256::FromBytes(b);
}

}  // namespace quellnet::nodeStore
