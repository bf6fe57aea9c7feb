/*
 * Converts between byte strings and 256-bit numbers of four 64-bit words, and calculates on them
 * word by word. Subtraction and multiplication start at word 3, the least significant, because
 * borrow and carry move upward; division starts at word 0 because its remainder moves downward.
 */
#include "quellnet/nodeStore/id.h"

#include "utils/bytes.h"

namespace quellnet::nodeStore {

__extension__ typedef unsigned __int128 u128;

U256 U256::FromBytes(std::string_view b) {
  if (b.size() > 32) b = b.substr(b.size() - 32);
  U256 x;
  size_t n = b.size();
  for (size_t k = 0; k < n; k++) {
    // Byte k from the end goes to bit 8k.
    size_t pos = n - 1 - k;
    // For the bytes 01 02, k = 0 puts 02 into bits 0 to 7 of word 3 and k = 1 puts 01 above it,
    // giving 258.
    x.w_[3 - k / 8] |= uint64_t{static_cast<unsigned char>(b[pos])} << (8 * (k % 8));
  }
  return x;
}

U256 U256::Max() {
  U256 x;
  x.w_.fill(~uint64_t{0});
  return x;
}

std::string U256::Bytes() const {
  std::string out(32, '\0');
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 8; j++) out[i * 8 + j] = static_cast<char>(w_[i] >> (56 - 8 * j));
  }
  size_t first = out.find_first_not_of('\0');
  return first == std::string::npos ? std::string() : out.substr(first);
}

std::string U256::FullBytes(size_t width) const {
  return utils::FullHighPositionZero(Bytes(), width);
}

U256 U256::FlipBit(unsigned i) const {
  U256 x = *this;
  x.w_[3 - i / 64] ^= uint64_t{1} << (i % 64);
  return x;
}

U256 operator-(const U256& a, const U256& b) {
  U256 x;
  u128 borrow = 0;
  for (int i = 3; i >= 0; i--) {
    u128 d = static_cast<u128>(a.w_[i]) - b.w_[i] - borrow;
    x.w_[i] = static_cast<uint64_t>(d);
    // A negative difference wraps in 128 bits and fills the high half.
    borrow = (d >> 64) ? 1 : 0;
  }
  return x;
}

U256 U256::DivSmall(uint64_t d) const {
  U256 x;
  u128 rem = 0;
  for (int i = 0; i < 4; i++) {
    // rem stays below d, so each quotient fits in 64 bits; d must not be zero.
    u128 cur = (rem << 64) | w_[i];
    x.w_[i] = static_cast<uint64_t>(cur / d);
    rem = cur % d;
  }
  return x;
}

U256 U256::MulSmall(uint64_t m) const {
  U256 x;
  u128 carry = 0;
  for (int i = 3; i >= 0; i--) {
    u128 p = static_cast<u128>(w_[i]) * m + carry;
    x.w_[i] = static_cast<uint64_t>(p);
    carry = p >> 64;
  }
  return x;
}

}  // namespace quellnet::nodeStore
