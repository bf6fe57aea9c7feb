#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "platform/compress/crc32c.h"
#include "platform/compress/internal.h"
#include "platform/compress/s2_block.h"

namespace platform::compress {

using platform::error::Error;
using platform::error::Result;

const Error ErrCorrupt = Error::New("s2: corrupt input");
const Error ErrTooLarge = Error::New("s2: decoded block is too large");
const Error ErrUnsupported = Error::New("s2: unsupported input");

namespace {

inline uint32_t LoadLe(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Copies len bytes from `offset` bytes back, when at least len + 16 bytes of room remain after op,
// so whole 8- or 16-byte moves may overshoot the end of the copy.
inline void CopyMatchWithSlack(uint8_t* op, size_t offset, size_t len) {
  const uint8_t* src = op - offset;
  if (offset >= 16) {
    for (size_t i = 0; i < len; i += 16) std::memcpy(op + i, src + i, 16);
    return;
  }
  if (offset >= 8) {
    for (size_t i = 0; i < len; i += 8) std::memcpy(op + i, src + i, 8);
    return;
  }
  // A short period: lay down the first 8 bytes one by one, then copy from a multiple of the
  // period that is at least 8 back, which holds the same bytes and no longer overlaps a move.
  for (size_t i = 0; i < 8; ++i) op[i] = src[i];
  size_t period = offset;
  while (period < 8) period += offset;
  for (size_t i = 8; i < len; i += 8) std::memcpy(op + i, op + i - period, 8);
}

// A table of what every copy's tag byte says, so the hot loop reads the length and the offset
// bits carried in the tag with one lookup instead of branching on the element type.
struct TagInfo {
  uint8_t len;     // the copy's length
  uint16_t hiOff;  // offset bits carried in the tag of a one-byte-offset copy
};

constexpr std::array<TagInfo, 256> MakeTagTable() {
  std::array<TagInfo, 256> t{};
  for (uint32_t tag = 0; tag < 256; ++tag) {
    TagInfo& e = t[tag];
    if ((tag & 3) == 1) {
      e.len = static_cast<uint8_t>(((tag >> 2) & 7) + 4);
      e.hiOff = static_cast<uint16_t>((tag >> 5) << 8);
    } else {
      e.len = static_cast<uint8_t>((tag >> 2) + 1);
    }
  }
  return t;
}
constexpr std::array<TagInfo, 256> kTags = MakeTagTable();
// The offset bytes of a one- or two-byte-offset copy, by the tag's low two bits.
constexpr uint32_t kTrailerMask[3] = {0, 0xff, 0xffff};

// Room the fast loop needs on both sides: a literal of up to 60 bytes or a copy of up to 64 is
// moved in whole 16-byte pieces, so nothing of it has to be bounds-checked on its own.
constexpr size_t kFastIn = 1 + 64;
constexpr size_t kFastOut = 64;

inline void Copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }

// The fast loop's end while checksumming: the end of the next stretch plus the room the loop
// needs, or the output's end.
uint8_t* SumLimit(uint8_t* op, uint8_t* opEnd, size_t step) {
  return op + std::min(step + kFastOut, static_cast<size_t>(opEnd - op));
}

// Copies a match of up to 64 bytes, with 64 bytes of room after op.
inline void CopyShortMatch(uint8_t* op, size_t offset, size_t len) {
  const uint8_t* src = op - offset;
  if (offset >= 16) {
    Copy16(op, src);
    for (size_t i = 16; i < len; i += 16) Copy16(op + i, src + i);
    return;
  }
  if (offset >= 8) {
    std::memcpy(op, src, 8);
    for (size_t i = 8; i < len; i += 8) std::memcpy(op + i, src + i, 8);
    return;
  }
  // A period under 8: the pattern is built in a register and each next 8 bytes are the same
  // word moved on by 8 mod period, so no move reads bytes it has just written.
  uint64_t w;
  std::memcpy(&w, src, 8);
  w &= ~uint64_t{0} >> (64 - 8 * offset);
  for (size_t have = offset; have < 8; have *= 2) w |= w << (8 * have);
  const size_t step = 8 % offset;
  if (step == 0) {
    for (size_t i = 0; i < len; i += 8) std::memcpy(op + i, &w, 8);
    return;
  }
  for (size_t i = 0; i < len; i += 8) {
    std::memcpy(op + i, &w, 8);
    w = (w >> (8 * step)) | ((w >> (8 * (8 - offset))) << (8 * (8 - step)));
  }
}

// With kSum, *crc is extended over the output as it becomes final: bytes before op are never
// written again, so after each stretch of output the fast loop stops and checksums what it has
// finished while that is still in the nearest cache, instead of a pass over the whole block
// afterwards.
template <bool kSum>
Error DecodeElements(const uint8_t* ip, const uint8_t* ipEnd, uint8_t* const dst,
                     uint8_t* const opEnd, uint32_t* crc) {
  uint8_t* op = dst;
  size_t lastOffset = 0;  // 0 until the first copy: a repeat before it is corrupt
  const uint8_t* sumFrom = dst;
  const size_t step = kSum ? detail::Crc32cStretch() : 0;
  // The fast loop's end, so that its one bound check on the output serves the checksum too.
  uint8_t* opLimit = kSum ? SumLimit(op, opEnd, step) : opEnd;
  while (ip < ipEnd) {
    // Elements far from both ends: no element can run past either buffer, so only the offset
    // needs checking. Long literals and repeats leave for the careful code below.
    while (static_cast<size_t>(ipEnd - ip) >= kFastIn &&
           opLimit - op >= static_cast<ptrdiff_t>(kFastOut)) {
      const size_t tag = *ip;
      if ((tag & 3) == 0) {
        const size_t len = (tag >> 2) + 1;
        if (len > 16) {
          if (len > 60) break;
          for (size_t i = 16; i < len; i += 16) Copy16(op + i, ip + 1 + i);
        }
        Copy16(op, ip + 1);
        op += len;
        ip += 1 + len;
        continue;
      }
      // Where the next element starts hangs on this tag, so that chain from element to element
      // is kept short. Four-byte offsets take a branch of their own: a run of far copies then
      // advances by a constant the CPU predicts, and the other copies by 1 + type, one add after
      // the load.
      const uint8_t* const at = ip;
      const TagInfo& e = kTags[tag];
      size_t off;
      if ((tag & 3) == 3) {
        off = Load32(ip + 1);
        ip += 5;
      } else {
        off = e.hiOff + (Load32(ip + 1) & kTrailerMask[tag & 3]);
        ip += 1 + (tag & 3);
      }
      if (off - 1 >= static_cast<size_t>(op - dst)) {
        if (off == 0) {
          ip = at;
          break;
        }
        return ErrCorrupt;
      }
      lastOffset = off;
      const size_t len = e.len;
      if (off >= 16) {
        // 16-byte moves in order never read what they have not yet written, and the room after
        // op covers a whole 64 bytes, so a long copy is four moves without a loop.
        const uint8_t* src = op - off;
        Copy16(op, src);
        if (len > 16) {
          Copy16(op + 16, src + 16);
          Copy16(op + 32, src + 32);
          Copy16(op + 48, src + 48);
        }
      } else {
        CopyShortMatch(op, off, len);
      }
      op += len;
    }
    if constexpr (kSum) {
      if (static_cast<size_t>(op - sumFrom) >= step) {
        *crc = Crc32c({sumFrom, op}, *crc);
        sumFrom = op;
        opLimit = SumLimit(op, opEnd, step);
        continue;
      }
    }
    if (ip >= ipEnd) break;
    const uint32_t tag = *ip++;
    size_t len;
    size_t offset;
    switch (tag & 3) {
      case 0: {  // literal
        len = tag >> 2;
        if (len < 60) {
          ++len;
          if (len <= 16 && ipEnd - ip >= 16 && opEnd - op >= 16) {
            std::memcpy(op, ip, 16);
            op += len;
            ip += len;
            continue;
          }
        } else {
          const size_t extra = len - 59;
          if (static_cast<size_t>(ipEnd - ip) < extra) return ErrCorrupt;
          len = size_t{LoadLe(ip, extra)} + 1;
          ip += extra;
        }
        if (len > static_cast<size_t>(ipEnd - ip) || len > static_cast<size_t>(opEnd - op)) {
          return ErrCorrupt;
        }
        if constexpr (kSum) {
          // A literal of a whole stretch or more (incompressible data) is checksummed as it is
          // copied, after what comes before it.
          if (len >= step) {
            *crc = detail::CopyWithCrc32c({ip, len}, op, Crc32c({sumFrom, op}, *crc));
            op += len;
            ip += len;
            sumFrom = op;
            opLimit = SumLimit(op, opEnd, step);
            continue;
          }
        }
        std::memcpy(op, ip, len);
        op += len;
        ip += len;
        continue;
      }
      case 1: {  // one-byte offset, or a repeat when the offset is 0
        if (ip >= ipEnd) return ErrCorrupt;
        len = (tag >> 2) & 7;
        offset = ((tag & 0xe0) << 3) | *ip++;
        if (offset != 0) {
          len += 4;
          lastOffset = offset;
          break;
        }
        offset = lastOffset;
        if (len >= 5) {
          const size_t extra = len - 4;
          if (static_cast<size_t>(ipEnd - ip) < extra) return ErrCorrupt;
          static constexpr size_t kBase[4] = {0, 4, 1 << 8, 1 << 16};
          len = LoadLe(ip, extra) + kBase[extra];
          ip += extra;
        }
        len += 4;
        break;
      }
      case 2:
        if (ipEnd - ip < 2) return ErrCorrupt;
        len = (tag >> 2) + 1;
        offset = Load16(ip);
        ip += 2;
        lastOffset = offset;
        break;
      default:
        if (ipEnd - ip < 4) return ErrCorrupt;
        len = (tag >> 2) + 1;
        offset = Load32(ip);
        ip += 4;
        lastOffset = offset;
        break;
    }
    const size_t room = static_cast<size_t>(opEnd - op);
    if (offset == 0 || offset > static_cast<size_t>(op - dst) || len > room) return ErrCorrupt;
    if (room >= len + 16) {
      CopyMatchWithSlack(op, offset, len);
      op += len;
    } else {
      const uint8_t* src = op - offset;
      for (size_t i = 0; i < len; ++i) op[i] = src[i];
      op += len;
    }
  }
  if (op != opEnd) return ErrCorrupt;
  if constexpr (kSum) *crc = Crc32c({sumFrom, opEnd}, *crc);
  return Error();
}

Error DecodeBlock(std::span<const uint8_t> block, std::span<uint8_t> dst, uint32_t* crc) {
  auto hdr = S2DecodedLen(block);
  if (!hdr) return hdr.error();
  if (hdr->decodedLen != dst.size()) return ErrCorrupt;
  const uint8_t* ip = block.data() + hdr->headerLen;
  const uint8_t* ipEnd = block.data() + block.size();
  uint8_t* opEnd = dst.data() + dst.size();
  return crc != nullptr ? DecodeElements<true>(ip, ipEnd, dst.data(), opEnd, crc)
                        : DecodeElements<false>(ip, ipEnd, dst.data(), opEnd, nullptr);
}

}  // namespace

Result<S2BlockLen> S2DecodedLen(std::span<const uint8_t> block) {
  uint64_t v = 0;
  for (size_t i = 0; i < block.size() && i < 10; ++i) {
    const uint8_t b = block[i];
    if (i == 9 && b > 1) break;
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) {
      if (v > 0xffffffffu) return platform::error::Fail(ErrCorrupt);
      return S2BlockLen{v, i + 1};
    }
  }
  return platform::error::Fail(ErrCorrupt);
}

Error S2DecodeBlock(std::span<const uint8_t> block, std::span<uint8_t> dst) {
  return DecodeBlock(block, dst, nullptr);
}

namespace detail {

Error S2DecodeBlockWithCrc(std::span<const uint8_t> block, std::span<uint8_t> dst, uint32_t& crc) {
  return DecodeBlock(block, dst, &crc);
}

}  // namespace detail

}  // namespace platform::compress
