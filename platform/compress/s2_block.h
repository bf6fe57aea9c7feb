#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace platform::compress {

// Errors of the S2 codec, compared by identity.
extern const platform::error::Error ErrCorrupt;      // "s2: corrupt input"
extern const platform::error::Error ErrTooLarge;     // "s2: decoded block is too large"
extern const platform::error::Error ErrUnsupported;  // "s2: unsupported input"

// A block is a varint of its decoded length followed by literal and copy elements. The S2 block
// format is the Snappy block format plus repeat copies (a one-byte-offset copy with offset 0 reuses
// the previous offset, with longer length forms), so every Snappy block is an S2 block.

// The decoded length that a block announces, and how many bytes its length prefix takes.
struct S2BlockLen {
  uint64_t decodedLen;
  size_t headerLen;
};
platform::error::Result<S2BlockLen> S2DecodedLen(std::span<const uint8_t> block);

// Decodes a whole block into dst, whose size must be the block's decoded length. Never reads
// outside `block` nor writes outside `dst`; any inconsistency is ErrCorrupt.
platform::error::Error S2DecodeBlock(std::span<const uint8_t> block, std::span<uint8_t> dst);

// The largest block S2EncodeBlock can produce for n input bytes.
size_t S2MaxEncodedLen(size_t n);

// Encodes src as one block into dst (at least S2MaxEncodedLen(src.size()) bytes) and returns the
// length written. The output uses only Snappy block features, so Snappy readers decode it too.
// src may be at most 4 GiB.
size_t S2EncodeBlock(std::span<const uint8_t> src, uint8_t* dst);

}  // namespace platform::compress
