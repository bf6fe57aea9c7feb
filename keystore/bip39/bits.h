#pragma once

// A big-endian string of bits: the mnemonic codec's packing of entropy, checksum and 11-bit word
// indices, which never exceeds a few hundred bits. Its bits are a secret's: room for the longest
// sentence is taken at once, so the store never moves, and it is cleared when it goes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/secret/secret.h"

namespace keystore::bip39 {

class Bits {
 public:
  Bits() { bits_.reserve(kMostBits); }
  Bits(const Bits& o) : Bits() { bits_ = o.bits_; }
  Bits& operator=(const Bits& o) {
    bits_ = o.bits_;
    return *this;
  }
  ~Bits() { secret::Wipe(bits_); }
  static Bits FromBytes(std::string_view bytes);

  // Appends the low width bits of value, most significant first.
  void Append(uint32_t value, int width);
  // Appends the first count bits of bytes.
  void AppendPrefix(std::string_view bytes, size_t count);

  size_t size() const { return bits_.size(); }
  // The value of bits [from, from + width).
  uint32_t Read(size_t from, int width) const;
  // The first count bits (the number divided by 2^(size - count)).
  Bits Prefix(size_t count) const;
  // The number's big-endian bytes without leading zero bytes, left-padded with zero bytes to
  // width; a number that needs more bytes keeps them all.
  secret::Secret ToBytes(size_t width) const;
  // Numeric equality, leading zero bits ignored.
  bool SameNumber(const Bits& other) const;

 private:
  // 24 words of 11 bits; only a sentence already refused for its length has more.
  static constexpr size_t kMostBits = 24 * 11;
  std::vector<uint8_t> bits_;  // one bit per entry
};

}  // namespace keystore::bip39
