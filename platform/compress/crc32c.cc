#include "platform/compress/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#include <nmmintrin.h>
#endif

namespace platform::compress {
namespace {

constexpr uint32_t kPoly = 0x82f63b78u;

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  constexpr Tables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    }
  }
};
constexpr Tables kTables;

uint32_t ExtendPortable(uint32_t c, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= c;
    c = t[7][v & 0xff] ^ t[6][(v >> 8) & 0xff] ^ t[5][(v >> 16) & 0xff] ^ t[4][(v >> 24) & 0xff] ^
        t[3][(v >> 32) & 0xff] ^ t[2][(v >> 40) & 0xff] ^ t[1][(v >> 48) & 0xff] ^ t[0][v >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Long inputs run as three independent lanes of kLane bytes, so the instruction's latency is
// hidden; the lanes' states are then joined by advancing each over the bytes that follow it.
constexpr size_t kLane = 4096;

__attribute__((target("sse4.2"))) uint64_t ExtendLane(uint64_t c, const uint8_t* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  return c;
}

// Advancing a state over kLane zero bytes is linear in the state, so it is the xor of the
// advanced values of its four bytes.
struct LaneShift {
  uint32_t t[4][256];
  LaneShift() {
    static const uint8_t zeros[kLane] = {};
    for (int k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        t[k][b] = static_cast<uint32_t>(ExtendLane(b << (8 * k), zeros, kLane));
      }
    }
  }
  uint32_t operator()(uint32_t s) const {
    return t[0][s & 0xff] ^ t[1][(s >> 8) & 0xff] ^ t[2][(s >> 16) & 0xff] ^ t[3][s >> 24];
  }
};

__attribute__((target("sse4.2"))) uint32_t ExtendHardware(uint32_t c, const uint8_t* p, size_t n) {
  if (n >= 3 * kLane) {
    static const LaneShift shift;
    do {
      uint64_t a = c, b = 0, d = 0;
      for (size_t i = 0; i < kLane; i += 8) {
        uint64_t va, vb, vd;
        std::memcpy(&va, p + i, 8);
        std::memcpy(&vb, p + kLane + i, 8);
        std::memcpy(&vd, p + 2 * kLane + i, 8);
        a = _mm_crc32_u64(a, va);
        b = _mm_crc32_u64(b, vb);
        d = _mm_crc32_u64(d, vd);
      }
      c = shift(shift(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
          static_cast<uint32_t>(d);
      p += 3 * kLane;
      n -= 3 * kLane;
    } while (n >= 3 * kLane);
  }
  c = static_cast<uint32_t>(ExtendLane(c, p, n));
  p += n & ~size_t{7};
  n &= 7;
  while (n-- > 0) c = _mm_crc32_u8(c, *p++);
  return c;
}

// Where the CPU multiplies without carries on 512-bit registers, long inputs are folded: the
// CRC is linear, so 16 bytes followed by D bits of data count as their product with x^D, which
// is reduced to at most 96 bits by two carry-less multiplications with x^(D-32) and x^(D+32)
// modulo the polynomial (bit-reflected, as the CRC reads its bits). Sixteen lanes fold 256
// bytes at a time; at the end they fold into one, whose 16 bytes the crc32 instruction reads.
// The constants, for a distance of D bits: reflect64((x^(D+32) mod P) << 32) << 1 for the low
// half of a lane, and the same with x^(D-32) for the high half.
#define MORVELA_FOLD_TARGET \
  __attribute__((target("avx512f,avx512vl,avx512bw,vpclmulqdq,pclmul,sse4.2")))

constexpr uint64_t kFold2048Lo = 0xdcb17aa4, kFold2048Hi = 0xb9e02b86;
constexpr uint64_t kFold512Lo = 0x740eef02, kFold512Hi = 0x9e4addf8;
constexpr uint64_t kFold384Lo = 0x1c291d04, kFold384Hi = 0x1d82c63da;
constexpr uint64_t kFold256Lo = 0x1384aa63a, kFold256Hi = 0xba4fc28e;
constexpr uint64_t kFold128Lo = 0xf20c0dfe, kFold128Hi = 0x14cd00bd6;
constexpr size_t kFoldBlock = 256;
// Below this the setting up and the final folding cost more than they save.
constexpr size_t kFoldMin = 1024;

MORVELA_FOLD_TARGET __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

MORVELA_FOLD_TARGET __m128i Fold128(__m128i x, uint64_t lo, uint64_t hi) {
  __m128i k = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

MORVELA_FOLD_TARGET uint32_t ExtendFolding(uint32_t c, const uint8_t* p, size_t n) {
  if (n < kFoldMin) return ExtendHardware(c, p, n);
  const __m512i k2048 = _mm512_set_epi64(kFold2048Hi, kFold2048Lo, kFold2048Hi, kFold2048Lo,
                                         kFold2048Hi, kFold2048Lo, kFold2048Hi, kFold2048Lo);
  const __m512i k512 = _mm512_set_epi64(kFold512Hi, kFold512Lo, kFold512Hi, kFold512Lo, kFold512Hi,
                                        kFold512Lo, kFold512Hi, kFold512Lo);
  // The running state enters as a change of the first four bytes.
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m512i x1 = _mm512_loadu_si512(p + 64);
  __m512i x2 = _mm512_loadu_si512(p + 128);
  __m512i x3 = _mm512_loadu_si512(p + 192);
  p += kFoldBlock;
  n -= kFoldBlock;
  for (; n >= kFoldBlock; p += kFoldBlock, n -= kFoldBlock) {
    x0 = Fold512(x0, k2048, _mm512_loadu_si512(p));
    x1 = Fold512(x1, k2048, _mm512_loadu_si512(p + 64));
    x2 = Fold512(x2, k2048, _mm512_loadu_si512(p + 128));
    x3 = Fold512(x3, k2048, _mm512_loadu_si512(p + 192));
  }
  x1 = Fold512(x0, k512, x1);
  x2 = Fold512(x1, k512, x2);
  x3 = Fold512(x2, k512, x3);
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, x3);
  auto lane = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes) + k); };
  __m128i r = lane(3);
  r = _mm_xor_si128(r, Fold128(lane(0), kFold384Lo, kFold384Hi));
  r = _mm_xor_si128(r, Fold128(lane(1), kFold256Lo, kFold256Hi));
  r = _mm_xor_si128(r, Fold128(lane(2), kFold128Lo, kFold128Hi));
  uint64_t s = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(r)));
  s = _mm_crc32_u64(s, static_cast<uint64_t>(_mm_extract_epi64(r, 1)));
  return ExtendHardware(static_cast<uint32_t>(s), p, n);
}
#undef MORVELA_FOLD_TARGET

using ExtendFn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

ExtendFn PickExtend() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq") &&
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.2")) {
    return ExtendFolding;
  }
  return __builtin_cpu_supports("sse4.2") ? ExtendHardware : ExtendPortable;
}
#endif

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc) {
  uint32_t c = ~crc;
#if defined(__x86_64__)
  static const ExtendFn extend = PickExtend();
  c = extend(c, data.data(), data.size());
#else
  c = ExtendPortable(c, data.data(), data.size());
#endif
  return ~c;
}

uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t crc) {
  return ~ExtendPortable(~crc, data.data(), data.size());
}

}  // namespace platform::compress
