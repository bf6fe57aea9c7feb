/*
 * Keeps one bit per vector entry, most significant first, so 11-bit fields can be written and read
 * across byte borders; whole bytes go in through AppendPrefix and come out through ToBytes.
 */
#include "keystore/bip39/bits.h"

#include <algorithm>

namespace keystore::bip39 {

Bits Bits::FromBytes(std::string_view bytes) {
  Bits b;
  b.AppendPrefix(bytes, bytes.size() * 8);
  return b;
}

void Bits::Append(uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
}

void Bits::AppendPrefix(std::string_view bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    bits_.push_back((static_cast<uint8_t>(bytes[i / 8]) >> (7 - i % 8)) & 1);
  }
}

// There is no range check: from + width must not exceed size(), and width may be at most 32.
uint32_t Bits::Read(size_t from, int width) const {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 1 | bits_[from + i];
  return v;
}

Bits Bits::Prefix(size_t count) const {
  Bits b;
  b.bits_.assign(bits_.begin(), bits_.begin() + std::min(count, bits_.size()));
  return b;
}

secret::Secret Bits::ToBytes(size_t width) const {
  size_t nbytes = (bits_.size() + 7) / 8;
  secret::Secret packed(std::string(nbytes, '\0'));
  char* out = packed.data();
  // Right-aligned: the last bit is the least significant of the last byte.
  size_t pad = nbytes * 8 - bits_.size();
  for (size_t i = 0; i < bits_.size(); ++i) {
    // 132 bits take 17 bytes and leave pad at 4, so bit 0 lands on 0x08 of the first byte.
    if (bits_[i]) out[(pad + i) / 8] |= static_cast<char>(0x80 >> ((pad + i) % 8));
  }
  size_t lead = 0;
  while (lead < nbytes && out[lead] == '\0') ++lead;
  const size_t digits = nbytes - lead;
  // Zero has no digits left and becomes width zero bytes.
  secret::Secret number(std::string(digits < width ? width - digits : 0, '\0'));
  number.append(packed.view().substr(lead));
  return number;
}

bool Bits::SameNumber(const Bits& other) const {
  // Without a one bit this gives the end, so two zeros of different length compare equal.
  auto first = [](const std::vector<uint8_t>& v) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), 1) - v.begin());
  };
  size_t a = first(bits_), b = first(other.bits_);
  return std::equal(bits_.begin() + a, bits_.end(), other.bits_.begin() + b, other.bits_.end());
}

}  // namespace keystore::bip39
