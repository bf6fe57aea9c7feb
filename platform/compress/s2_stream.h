#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/compress/s2_block.h"
#include "platform/error/error.h"

namespace platform::compress {

// The framed stream format: chunks of a type byte and a 3-byte little-endian length. The stream
// starts with a stream identifier chunk; data chunks (compressed or stored) carry the masked
// CRC-32C of their decoded bytes first; padding and chunk types 0x80 to 0xfd are skipped; types
// 0x02 to 0x7f are reserved and refused.
inline constexpr size_t kS2MaxBlockSize = 4 << 20;    // largest decoded chunk a reader accepts
inline constexpr size_t kS2WriteBlockSize = 1 << 20;  // decoded bytes per chunk we write

// Decoding ends early when the output would grow past the caller's limit.
extern const platform::error::Error
    ErrExceedsLimit;  // "s2: decoded stream is longer than expected"

// Appends the framed stream of `data` to `out`: the S2 stream identifier, then one chunk per
// kS2WriteBlockSize bytes, compressed with Snappy-compatible blocks, or stored when compression
// gains too little. An empty input gives the identifier alone.
// Out is std::vector<uint8_t> or std::string, here and in S2DecodeStream, which also decodes
// into platform::memory::HugePageString.
template <class Out>
void S2EncodeStream(std::span<const uint8_t> data, Out& out);

// Decodes a whole framed stream (S2 or Snappy identifier; blocks may use every S2 feature) and
// appends its content to `out`. An empty input is an empty stream. A truncated, damaged or
// mis-checksummed stream fails with ErrCorrupt, a reserved chunk with ErrUnsupported, a chunk
// decoding to more than kS2MaxBlockSize bytes with ErrTooLarge, and more than `maxOut` decoded
// bytes in all with ErrExceedsLimit. On failure `out` keeps what it held before the call.
template <class Out>
platform::error::Error S2DecodeStream(std::span<const uint8_t> in, Out& out,
                                      uint64_t maxOut = std::numeric_limits<uint64_t>::max());

}  // namespace platform::compress
