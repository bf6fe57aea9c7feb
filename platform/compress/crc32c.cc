#include "platform/compress/crc32c.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/compress/internal.h"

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
#define MORVELA_FOLD_TARGET \
  __attribute__((target("avx512f,avx512vl,avx512bw,vpclmulqdq,pclmul,sse4.2")))

constexpr uint64_t kPolyNormal = 0x1edc6f41;  // kPoly with its bits in the other order

// x^n modulo the polynomial, with x^31 as the top bit.
constexpr uint64_t XPowMod(uint64_t n) {
  uint64_t r = 1;
  for (uint64_t i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32) r ^= (uint64_t{1} << 32) | kPolyNormal;
  }
  return r;
}

constexpr uint64_t Reflect(uint64_t v, int bits) {
  uint64_t r = 0;
  for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
  return r;
}

// The multiplier of one half of a lane folded forward by `bits`, reflected as the data is.
constexpr uint64_t FoldK(uint64_t bits) { return Reflect(XPowMod(bits) << 32, 64) << 1; }
struct FoldPair {
  uint64_t lo, hi;
};
constexpr FoldPair FoldBy(uint64_t bits) { return {FoldK(bits + 32), FoldK(bits - 32)}; }

constexpr FoldPair kFold2048 = FoldBy(2048), kFold512 = FoldBy(512), kFold384 = FoldBy(384),
                   kFold256 = FoldBy(256), kFold128 = FoldBy(128);
constexpr size_t kFoldBlock = 256;
// Below this the setting up and the final folding cost more than they save.
constexpr size_t kFoldMin = 1024;

MORVELA_FOLD_TARGET __m512i Broadcast(FoldPair k) {
  const auto lo = static_cast<long long>(k.lo), hi = static_cast<long long>(k.hi);
  return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

MORVELA_FOLD_TARGET __m512i Fold512(__m512i x, __m512i k, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}

MORVELA_FOLD_TARGET __m128i Fold128(__m128i x, FoldPair k) {
  __m128i m = _mm_set_epi64x(static_cast<long long>(k.hi), static_cast<long long>(k.lo));
  return _mm_xor_si128(_mm_clmulepi64_si128(x, m, 0x00), _mm_clmulepi64_si128(x, m, 0x11));
}

// The state of four lanes of 64 bytes, as a CRC state after their last byte.
MORVELA_FOLD_TARGET uint32_t Reduce(__m512i x0, __m512i x1, __m512i x2, __m512i x3) {
  const __m512i k512 = Broadcast(kFold512);
  x1 = Fold512(x0, k512, x1);
  x2 = Fold512(x1, k512, x2);
  x3 = Fold512(x2, k512, x3);
  alignas(64) uint8_t lanes[64];
  _mm512_store_si512(lanes, x3);
  auto lane = [&](int k) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes) + k); };
  __m128i r = lane(3);
  r = _mm_xor_si128(r, Fold128(lane(0), kFold384));
  r = _mm_xor_si128(r, Fold128(lane(1), kFold256));
  r = _mm_xor_si128(r, Fold128(lane(2), kFold128));
  uint64_t s = _mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(r)));
  s = _mm_crc32_u64(s, static_cast<uint64_t>(_mm_extract_epi64(r, 1)));
  return static_cast<uint32_t>(s);
}

// A state moved on over `bytes` zero bytes: its product with x^(8 bytes - 33), whose 64 bits the
// crc32 instruction multiplies by x^33 (x^32 as it reads them, one more for the reflection).
constexpr uint64_t ShiftK(uint64_t bytes) { return Reflect(XPowMod(8 * bytes - 33), 32); }

MORVELA_FOLD_TARGET uint32_t Shift(uint32_t s, uint64_t k) {
  const __m128i p = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(s)),
                                         _mm_cvtsi64_si128(static_cast<long long>(k)), 0x00);
  return static_cast<uint32_t>(_mm_crc32_u64(0, static_cast<uint64_t>(_mm_cvtsi128_si64(p))));
}

// The multiplier and the crc32 instruction run on different units, so long inputs keep both
// busy: each unit of kUnit bytes has its first kUnitFolded bytes folded while kCrcLanes lanes of
// the crc32 instruction read the rest, in one loop. The lanes of a unit are joined by shifts and
// their state enters the folding as a change of the next unit's first four bytes, the same way
// as the running state enters the first; the folding steps over them with the multipliers for
// the longer distance.
constexpr int kCrcLanes = 6;
constexpr size_t kUnitSteps = 16;  // folding steps of kFoldBlock per unit
constexpr size_t kLaneStep = 32;   // bytes of each lane per step
constexpr size_t kUnitFolded = kFoldBlock * kUnitSteps;
constexpr size_t kLaneLen = kLaneStep * kUnitSteps;
constexpr size_t kUnitLanes = kCrcLanes * kLaneLen;
constexpr size_t kUnit = kUnitFolded + kUnitLanes;
constexpr FoldPair kFoldOverLanes = FoldBy(8 * (kFoldBlock + kUnitLanes));
constexpr uint64_t kShiftLane = ShiftK(kLaneLen), kShiftLanes = ShiftK(kUnitLanes);

MORVELA_FOLD_TARGET __m512i Load(const uint8_t* p) { return _mm512_loadu_si512(p); }

template <bool kCopy>
MORVELA_FOLD_TARGET inline void Store(uint8_t* d, size_t at, __m512i v) {
  if constexpr (kCopy) _mm512_storeu_si512(d + at, v);
}

// One step of every lane of the unit at p; with kCopy it also copies the lanes' bytes of the
// step to the unit at d.
template <bool kCopy>
MORVELA_FOLD_TARGET inline void LaneStep(uint64_t (&l)[kCrcLanes], const uint8_t* p, uint8_t* d,
                                         size_t step) {
  const uint8_t* lanes = p + kUnitFolded;
#pragma GCC unroll 8
  for (size_t q = 0; q < kLaneStep; q += 8) {
#pragma GCC unroll 8
    for (int k = 0; k < kCrcLanes; ++k) {
      uint64_t v;
      std::memcpy(&v, lanes + k * kLaneLen + step * kLaneStep + q, 8);
      l[k] = _mm_crc32_u64(l[k], v);
    }
  }
  if constexpr (kCopy) {
#pragma GCC unroll 8
    for (int k = 0; k < kCrcLanes; ++k) {
      const size_t at = kUnitFolded + k * kLaneLen + step * kLaneStep;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + at),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at)));
    }
  }
}

// Extends c over `units` whole units at p, copying them to d with kCopy.
template <bool kCopy>
MORVELA_FOLD_TARGET uint32_t ExtendUnits(uint32_t c, const uint8_t* p, size_t units, uint8_t* d) {
  const __m512i kStep = Broadcast(kFold2048);
  const __m512i kJump = Broadcast(kFoldOverLanes);
  __m512i x0 =
      _mm512_xor_si512(Load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m512i x1 = Load(p + 64), x2 = Load(p + 128), x3 = Load(p + 192);
  Store<kCopy>(d, 0, Load(p));
  Store<kCopy>(d, 64, x1);
  Store<kCopy>(d, 128, x2);
  Store<kCopy>(d, 192, x3);
  uint64_t l[kCrcLanes] = {};
  LaneStep<kCopy>(l, p, d, 0);
  uint32_t joined;
  for (;;) {
    for (size_t s = 1; s < kUnitSteps; ++s) {
      const size_t at = s * kFoldBlock;
      const __m512i v0 = Load(p + at), v1 = Load(p + at + 64), v2 = Load(p + at + 128),
                    v3 = Load(p + at + 192);
      Store<kCopy>(d, at, v0);
      Store<kCopy>(d, at + 64, v1);
      Store<kCopy>(d, at + 128, v2);
      Store<kCopy>(d, at + 192, v3);
      x0 = Fold512(x0, kStep, v0);
      x1 = Fold512(x1, kStep, v1);
      x2 = Fold512(x2, kStep, v2);
      x3 = Fold512(x3, kStep, v3);
      LaneStep<kCopy>(l, p, d, s);
      // A lane is too short a run for the hardware to fetch it ahead, so the next unit is asked
      // for in as many pieces as there are steps.
      if (units > 1) {
        for (size_t i = 0; i < kUnit / kUnitSteps; i += 64) {
          __builtin_prefetch(p + kUnit + s * (kUnit / kUnitSteps) + i);
        }
      }
    }
    joined = static_cast<uint32_t>(l[0]);
    for (int k = 1; k < kCrcLanes; ++k) {
      joined = Shift(joined, kShiftLane) ^ static_cast<uint32_t>(l[k]);
    }
    if (--units == 0) break;
    p += kUnit;
    if constexpr (kCopy) d += kUnit;
    const __m512i v0 = Load(p), v1 = Load(p + 64), v2 = Load(p + 128), v3 = Load(p + 192);
    Store<kCopy>(d, 0, v0);
    Store<kCopy>(d, 64, v1);
    Store<kCopy>(d, 128, v2);
    Store<kCopy>(d, 192, v3);
    x0 = Fold512(
        x0, kJump,
        _mm512_xor_si512(v0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(joined)))));
    x1 = Fold512(x1, kJump, v1);
    x2 = Fold512(x2, kJump, v2);
    x3 = Fold512(x3, kJump, v3);
    for (auto& lane : l) lane = 0;
    LaneStep<kCopy>(l, p, d, 0);
  }
  return Shift(Reduce(x0, x1, x2, x3), kShiftLanes) ^ joined;
}

MORVELA_FOLD_TARGET uint32_t ExtendFolding(uint32_t c, const uint8_t* p, size_t n) {
  if (n >= kUnit) {
    const size_t units = n / kUnit;
    c = ExtendUnits<false>(c, p, units, nullptr);
    p += units * kUnit;
    n -= units * kUnit;
  }
  if (n < kFoldMin) return ExtendHardware(c, p, n);
  const __m512i k2048 = Broadcast(kFold2048);
  // The running state enters as a change of the first four bytes.
  __m512i x0 =
      _mm512_xor_si512(Load(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(c))));
  __m512i x1 = Load(p + 64), x2 = Load(p + 128), x3 = Load(p + 192);
  p += kFoldBlock;
  n -= kFoldBlock;
  for (; n >= kFoldBlock; p += kFoldBlock, n -= kFoldBlock) {
    x0 = Fold512(x0, k2048, Load(p));
    x1 = Fold512(x1, k2048, Load(p + 64));
    x2 = Fold512(x2, k2048, Load(p + 128));
    x3 = Fold512(x3, k2048, Load(p + 192));
  }
  return ExtendHardware(Reduce(x0, x1, x2, x3), p, n);
}

MORVELA_FOLD_TARGET uint32_t ExtendCopyFolding(uint32_t c, const uint8_t* p, size_t n, uint8_t* d) {
  if (n >= kUnit) {
    const size_t units = n / kUnit;
    c = ExtendUnits<true>(c, p, units, d);
    p += units * kUnit;
    d += units * kUnit;
    n -= units * kUnit;
  }
  if (n > 0) std::memcpy(d, p, n);
  return ExtendFolding(c, d, n);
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

ExtendFn Extend() {
  static const ExtendFn extend = PickExtend();
  return extend;
}
#endif

}  // namespace

uint32_t Crc32c(std::span<const uint8_t> data, uint32_t crc) {
  uint32_t c = ~crc;
#if defined(__x86_64__)
  c = Extend()(c, data.data(), data.size());
#else
  c = ExtendPortable(c, data.data(), data.size());
#endif
  return ~c;
}

uint32_t Crc32cPortable(std::span<const uint8_t> data, uint32_t crc) {
  return ~ExtendPortable(~crc, data.data(), data.size());
}

namespace detail {

size_t Crc32cStretch() {
  static const size_t stretch = [] {
    size_t unit = 8;
#if defined(__x86_64__)
    if (Extend() == ExtendFolding) unit = kUnit;
    if (Extend() == ExtendHardware) unit = 3 * kLane;
#endif
    return unit * std::max<size_t>(1, (24 << 10) / unit);
  }();
  return stretch;
}

uint32_t CopyWithCrc32c(std::span<const uint8_t> src, uint8_t* dst, uint32_t crc) {
#if defined(__x86_64__)
  if (Extend() == ExtendFolding) return ~ExtendCopyFolding(~crc, src.data(), src.size(), dst);
#endif
  // Without the folding loop, a stretch at a time: the checksum reads what the copy has just
  // brought into the nearest cache.
  const size_t step = Crc32cStretch();
  for (size_t i = 0; i < src.size(); i += step) {
    const size_t n = std::min(step, src.size() - i);
    std::memcpy(dst + i, src.data() + i, n);
    crc = Crc32c({dst + i, n}, crc);
  }
  return crc;
}

}  // namespace detail

}  // namespace platform::compress
