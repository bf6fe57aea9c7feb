/*
 * Turns integers into fixed-width byte strings and back by shifting, so the result does not depend
 * on the host's byte order. The integer functions are thin instantiations of the templates, where
 * the type alone sets the width.
 */
#include "utils/bytes.h"

#include "platform/crypto/sha3.h"

namespace utils {

namespace {

template <class T>
std::string LittleEndian(T v) {
  std::string out(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); i++) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

template <class T>
std::string BigEndian(T v) {
  std::string out(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); i++) out[sizeof(T) - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

template <class T>
T ReadLittleEndian(std::string_view b) {
  if (b.size() < sizeof(T)) return 0;
  T v = 0;
  // Going through uint8_t keeps a byte of 0x80 or more from sign-extending over the higher bytes;
  // the cast to T widens it before a shift of up to 56 bits.
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

}  // namespace

std::string Uint64ToBytes(uint64_t v) { return LittleEndian(v); }
std::string Uint64ToBytesByBigEndian(uint64_t v) { return BigEndian(v); }
// The cast keeps the two's complement bits, so -1 becomes eight 0xff bytes.
std::string Int64ToBytes(int64_t v) { return LittleEndian(static_cast<uint64_t>(v)); }
std::string Uint32ToBytes(uint32_t v) { return LittleEndian(v); }
std::string Uint16ToBytes(uint16_t v) { return LittleEndian(v); }
std::string Uint16ToBytesByBigEndian(uint16_t v) { return BigEndian(v); }

uint64_t BytesToUint64(std::string_view b) { return ReadLittleEndian<uint64_t>(b); }
uint32_t BytesToUint32(std::string_view b) { return ReadLittleEndian<uint32_t>(b); }

std::string FullHighPositionZero(std::string_view b, size_t n) {
  if (b.size() >= n) return std::string(b);
  std::string out(n - b.size(), '\0');
  out.append(b);
  return out;
}

std::string Hash_SHA3_256(std::string_view b) { return platform::crypto::Sha3_256(b); }

std::string Hex(std::string_view b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  // The unsigned loop variable keeps c >> 4 within 0 to 15: 0xa7 gives 10 and 7, hence "a7".
  for (unsigned char c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

}  // namespace utils
