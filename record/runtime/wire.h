#pragma once

// Varints, keys and the bounds checks that the field codecs of the run time (decode.h,
// encode.h) are made of; small enough to inline.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/error/error.h"

namespace record::runtime {

using platform::error::Error;

// Nested records deeper than this fail to decode instead of exhausting the stack.
inline constexpr int kMaxDepth = 100;

// The writers and sizes of single fields are a few instructions each once their key is known.
// g++ leaves some of them out of line in a large batch of record sources, and then writes each
// key through the general varint loop: these are always inlined.
#define RECORD_ALWAYS_INLINE inline __attribute__((always_inline))

// ceil(bits / 7) by shifts: the division by 7 costs a multiply and sign fix-ups on every field.
RECORD_ALWAYS_INLINE int VarintSize(uint64_t v) {
  return static_cast<int>((9 * static_cast<unsigned>(std::bit_width(v | 1)) + 64) / 64);
}

// The encoders write backwards: each helper puts its item so that it ends just before p and
// returns the item's first byte.
inline uint8_t* PutVarintBackward(uint8_t* p, uint64_t v) {
  if (v < 0x80) {
    *--p = static_cast<uint8_t>(v);
    return p;
  }
  p -= VarintSize(v);
  uint8_t* q = p;
  while (v >= 0x80) {
    *q++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *q = static_cast<uint8_t>(v);
  return p;
}

RECORD_ALWAYS_INLINE uint8_t* PutBytesBackward(uint8_t* p, const void* data, size_t n) {
  p -= n;
  if (n != 0) std::memcpy(p, data, n);
  return p;
}

inline uint8_t* PutFixed64Backward(uint8_t* p, uint64_t v) {
  p -= 8;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p;
}

enum class VarintStatus : uint8_t { kOk, kEof, kOverflow };

// Reads one varint starting at p. On kEof, out holds the bits read before the input ended; bits
// beyond the 64th are dropped; a tenth byte that still continues gives kOverflow.
inline VarintStatus ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  if (p < end && *p < 0x80) {
    out = *p++;
    return VarintStatus::kOk;
  }
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    if (shift >= 64) {
      out = v;
      return VarintStatus::kOverflow;
    }
    if (p >= end) {
      out = v;
      return VarintStatus::kEof;
    }
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return VarintStatus::kOk;
}

inline uint64_t LoadFixed64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// The shared end-of-input value, "unexpected EOF".
extern const Error ErrUnexpectedEOF;
// Decoding went deeper than kMaxDepth nested records.
extern const Error ErrNestingTooDeep;

// The three decode error values that each schema file owns.
struct FileErrors {
  const Error& invalidLength;
  const Error& intOverflow;
  const Error& unexpectedEndOfGroup;
};

inline Error VarintError(VarintStatus st, const Error& intOverflow) {
  return st == VarintStatus::kEof ? ErrUnexpectedEOF : intOverflow;
}

// Reads the length of a length-delimited field at p and sets stop to the end of its content.
// `begin` is the start of the record's input: a length that would carry the position past the
// signed 64-bit range is refused like a negative one, and one past end is cut-off input.
inline Error ReadLength(const uint8_t*& p, const uint8_t* end, const uint8_t* begin,
                        const uint8_t*& stop, const FileErrors& errs) {
  uint64_t v;
  if (auto st = ReadVarint(p, end, v); st != VarintStatus::kOk) {
    return VarintError(st, errs.intOverflow);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - (p - begin))) {
    return errs.invalidLength;
  }
  if (v > static_cast<uint64_t>(end - p)) return ErrUnexpectedEOF;
  stop = p + v;
  return {};
}

// The record-level decode errors whose texts carry the record or member name.
Error EndGroupError(std::string_view record);
Error IllegalTagError(std::string_view record, int32_t fieldNum, int wireType);
Error WrongWireTypeError(int wireType, std::string_view member);
Error IllegalWireTypeError(int wireType);
Error ShortBufferError(size_t have, int64_t need);

// A file's skip routine: measures the one field whose key starts data, counting nested groups.
platform::error::Result<int64_t> Skip(const uint8_t* data, const uint8_t* end,
                                      const FileErrors& errs);

// Measures an undeclared field at p with the file's skip routine and checks that it fits before
// end; on success sets n to its length, key included.
inline Error SkipField(const uint8_t* p, const uint8_t* end, const uint8_t* begin,
                       const FileErrors& errs, int64_t& n) {
  auto r = Skip(p, end, errs);
  if (!r) return r.error();
  if (*r < 0 || *r > std::numeric_limits<int64_t>::max() - (p - begin)) return errs.invalidLength;
  if (*r > end - p) return ErrUnexpectedEOF;
  n = *r;
  return {};
}

}  // namespace record::runtime
