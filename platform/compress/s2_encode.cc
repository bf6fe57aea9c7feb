#include <cstring>
#include <memory>

#include "platform/compress/s2_block.h"

namespace platform::compress {
namespace {

// Matches are searched only while this many bytes remain, so the 8-byte loads never run past the
// end; the tail goes out as a literal.
constexpr size_t kInputMargin = 16;
constexpr int kMaxTableBits = 15;

inline uint32_t EncodeLoad32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint32_t Hash(uint32_t v, int shift) { return (v * 0x1e35a7bdu) >> shift; }

uint8_t* PutVarint(uint8_t* op, uint64_t v) {
  while (v >= 0x80) {
    *op++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *op++ = static_cast<uint8_t>(v);
  return op;
}

uint8_t* EmitLiteral(uint8_t* op, const uint8_t* lit, size_t n) {
  const size_t m = n - 1;
  if (m < 60) {
    *op++ = static_cast<uint8_t>(m << 2);
  } else {
    int extra = m < (1u << 8) ? 1 : m < (1u << 16) ? 2 : m < (1u << 24) ? 3 : 4;
    *op++ = static_cast<uint8_t>((59 + extra) << 2);
    for (int i = 0; i < extra; ++i) *op++ = static_cast<uint8_t>(m >> (8 * i));
  }
  std::memcpy(op, lit, n);
  return op + n;
}

// 4 <= len <= 64.
uint8_t* EmitCopyAtMost64(uint8_t* op, size_t offset, size_t len) {
  if (len < 12 && offset < 2048) {
    *op++ = static_cast<uint8_t>(1 | ((len - 4) << 2) | ((offset >> 8) << 5));
    *op++ = static_cast<uint8_t>(offset);
  } else if (offset < 65536) {
    *op++ = static_cast<uint8_t>(2 | ((len - 1) << 2));
    *op++ = static_cast<uint8_t>(offset);
    *op++ = static_cast<uint8_t>(offset >> 8);
  } else {
    *op++ = static_cast<uint8_t>(3 | ((len - 1) << 2));
    for (int i = 0; i < 4; ++i) *op++ = static_cast<uint8_t>(offset >> (8 * i));
  }
  return op;
}

uint8_t* EmitCopy(uint8_t* op, size_t offset, size_t len) {
  // Split so that no piece is shorter than 4, which a one-byte-offset copy cannot express.
  while (len >= 68) {
    op = EmitCopyAtMost64(op, offset, 64);
    len -= 64;
  }
  if (len > 64) {
    op = EmitCopyAtMost64(op, offset, 60);
    len -= 60;
  }
  return EmitCopyAtMost64(op, offset, len);
}

// Length of the common prefix of a and b, with b no further than end.
inline size_t MatchLen(const uint8_t* a, const uint8_t* b, const uint8_t* end) {
  const uint8_t* start = b;
  while (end - b >= 8) {
    const uint64_t x = Load64(a) ^ Load64(b);
    if (x != 0) return static_cast<size_t>(b - start) + (__builtin_ctzll(x) >> 3);
    a += 8;
    b += 8;
  }
  while (b < end && *a == *b) {
    ++a;
    ++b;
  }
  return static_cast<size_t>(b - start);
}

}  // namespace

size_t S2MaxEncodedLen(size_t n) { return 32 + n + n / 6; }

size_t S2EncodeBlock(std::span<const uint8_t> src, uint8_t* dst) {
  const size_t n = src.size();
  uint8_t* op = PutVarint(dst, n);
  const uint8_t* const base = src.data();
  const uint8_t* const ipEnd = base + n;
  const uint8_t* nextEmit = base;
  if (n < kInputMargin + 1) {
    if (n > 0) op = EmitLiteral(op, base, n);
    return static_cast<size_t>(op - dst);
  }

  int bits = 8;
  while (bits < kMaxTableBits && (size_t{1} << bits) < n) ++bits;
  const int shift = 32 - bits;
  auto table = std::make_unique<uint32_t[]>(size_t{1} << bits);  // zeroed: position 0

  const uint8_t* const ipLimit = ipEnd - kInputMargin;
  const uint8_t* ip = base + 1;
  uint32_t nextHash = Hash(EncodeLoad32(ip), shift);
  for (;;) {
    // Probe ever more sparsely while nothing matches, so incompressible input passes quickly.
    uint32_t skip = 32;
    const uint8_t* nextIp = ip;
    const uint8_t* candidate;
    do {
      ip = nextIp;
      const uint32_t h = nextHash;
      nextIp = ip + (skip++ >> 5);
      if (nextIp > ipLimit) goto tail;
      nextHash = Hash(EncodeLoad32(nextIp), shift);
      candidate = base + table[h];
      table[h] = static_cast<uint32_t>(ip - base);
    } while (EncodeLoad32(ip) != EncodeLoad32(candidate));

    op = EmitLiteral(op, nextEmit, static_cast<size_t>(ip - nextEmit));

    // Take matches back to back for as long as the position right after one starts another.
    uint64_t x;
    do {
      const size_t len = 4 + MatchLen(candidate + 4, ip + 4, ipEnd);
      op = EmitCopy(op, static_cast<size_t>(ip - candidate), len);
      ip += len;
      nextEmit = ip;
      if (ip >= ipLimit) goto tail;
      x = Load64(ip - 1);
      table[Hash(static_cast<uint32_t>(x), shift)] = static_cast<uint32_t>(ip - 1 - base);
      const uint32_t h = Hash(static_cast<uint32_t>(x >> 8), shift);
      candidate = base + table[h];
      table[h] = static_cast<uint32_t>(ip - base);
    } while (static_cast<uint32_t>(x >> 8) == EncodeLoad32(candidate));
    ++ip;
    nextHash = Hash(EncodeLoad32(ip), shift);
  }

tail:
  if (nextEmit < ipEnd) op = EmitLiteral(op, nextEmit, static_cast<size_t>(ipEnd - nextEmit));
  return static_cast<size_t>(op - dst);
}

}  // namespace platform::compress
