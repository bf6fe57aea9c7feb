/*
 * Frames S2 blocks into a checksummed stream and reads such streams back. The encoder cuts the
 * data into blocks, compresses each straight into the output and replaces the result with the raw
 * bytes if little was gained. The decoder walks the chunks by their headers, wants an identifier
 * before anything else, checks sizes before growing the output, and compares each data chunk's
 * checksum after decoding it in place. Any failure cuts the output back to its starting size.
 */
#include "platform/compress/s2_stream.h"

#include <cstring>
#include <string_view>

#include "platform/compress/crc32c.h"
#include "platform/compress/internal.h"
#include "platform/memory/huge_pages.h"

namespace platform::compress {

using platform::error::Error;

const Error ErrExceedsLimit = Error::New("s2: decoded stream is longer than expected");

namespace {

constexpr uint8_t kChunkCompressed = 0x00;
constexpr uint8_t kChunkStored = 0x01;
constexpr uint8_t kChunkStreamId = 0xff;
constexpr std::string_view kS2Id = "S2sTwO";
constexpr std::string_view kSnappyId = "sNaPpY";
constexpr size_t kChunkHeader = 4;
constexpr size_t kCrcLen = 4;

// len must be below 2^24, as higher bits are dropped; 65540 is written as 4, 0, 1. The largest
// chunk written here, 1 MiB plus the checksum, fits.
void PutChunkHeader(uint8_t* p, uint8_t type, size_t len) {
  p[0] = type;
  p[1] = static_cast<uint8_t>(len);
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len >> 16);
}

void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened before its shift, so the top one cannot run into the sign bit of an int.
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Call this again after every resize: growing out may move its storage and leave older pointers
// dangling.
template <class Out>
uint8_t* At(Out& out, size_t pos) {
  return reinterpret_cast<uint8_t*>(out.data()) + pos;
}

// Grows out by n bytes that the caller overwrites at once: a string skips the zero fill, which
// costs as much as the checksum on data that decodes at copying speed.
template <class Out>
void GrowForOverwrite(Out& out, size_t n) {
  // The callback returns the full length, so the new size counts as filled; the caller must then
  // write all n bytes. A vector has no such member and takes the zero-filling resize.
  if constexpr (requires { out.resize_and_overwrite(0, [](char*, size_t len) { return len; }); }) {
    out.resize_and_overwrite(out.size() + n, [](char*, size_t len) { return len; });
  } else {
    out.resize(out.size() + n);
  }
}

}  // namespace

// data must not point into out, whose storage may move while blocks are still being read.
template <class Out>
void S2EncodeStream(std::span<const uint8_t> data, Out& out) {
  size_t pos = out.size();
  out.resize(pos + kChunkHeader + kS2Id.size());
  PutChunkHeader(At(out, pos), kChunkStreamId, kS2Id.size());
  std::memcpy(At(out, pos + kChunkHeader), kS2Id.data(), kS2Id.size());
  pos = out.size();

  for (size_t start = 0; start < data.size(); start += kS2WriteBlockSize) {
    const auto block = data.subspan(start, std::min(kS2WriteBlockSize, data.size() - start));
    const size_t bodyAt = pos + kChunkHeader + kCrcLen;
    // Makes room for the worst case, since S2EncodeBlock cannot check bounds. That bound is above
    // the block's size, so a stored copy fits too.
    out.resize(bodyAt + S2MaxEncodedLen(block.size()));
    size_t bodyLen = S2EncodeBlock(block, At(out, bodyAt));
    uint8_t type = kChunkCompressed;
    // Stored chunks decode at copying speed, so compression has to gain something to be kept.
    if (bodyLen >= block.size() - block.size() / 32) {
      // A full block of 1048576 bytes is stored once its compressed form reaches 1015808. The raw
      // bytes overwrite the compressed attempt.
      type = kChunkStored;
      bodyLen = block.size();
      std::memcpy(At(out, bodyAt), block.data(), bodyLen);
    }
    // The header comes last because type and length are known only now; the length includes the
    // checksum.
    PutChunkHeader(At(out, pos), type, kCrcLen + bodyLen);
    PutLe32(At(out, pos + kChunkHeader), MaskedCrc32c(block));
    pos = bodyAt + bodyLen;
    out.resize(pos);
  }
}

template <class Out>
Error S2DecodeStream(std::span<const uint8_t> in, Out& out, uint64_t maxOut) {
  const size_t startSize = out.size();
  // Counts this call's output only and never passes maxOut, so the subtraction in the limit check
  // cannot wrap.
  uint64_t produced = 0;
  bool sawId = false;
  size_t i = 0;
  auto fail = [&](const Error& e) {
    out.resize(startSize);
    return e;
  };
  while (i < in.size()) {
    if (in.size() - i < kChunkHeader) return fail(ErrCorrupt);
    const uint8_t type = in[i];
    const size_t len = size_t{in[i + 1]} | size_t{in[i + 2]} << 8 | size_t{in[i + 3]} << 16;
    i += kChunkHeader;
    if (in.size() - i < len) return fail(ErrCorrupt);
    const auto chunk = in.subspan(i, len);
    i += len;

    if (type == kChunkStreamId) {
      const std::string_view id(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      if (id != kS2Id && id != kSnappyId) return fail(ErrCorrupt);
      // Stays set, so a later identifier is accepted as well and concatenated streams decode as
      // one.
      sawId = true;
      continue;
    }
    // Even padding is refused before the first identifier.
    if (!sawId) return fail(ErrCorrupt);
    if (type == kChunkCompressed || type == kChunkStored) {
      if (len < kCrcLen) return fail(ErrCorrupt);
      const uint32_t want = GetLe32(chunk.data());
      const auto body = chunk.subspan(kCrcLen);
      size_t decodedLen = body.size();
      if (type == kChunkCompressed) {
        auto hdr = S2DecodedLen(body);
        if (!hdr) return fail(hdr.error());
        decodedLen = hdr->decodedLen;
      }
      // Both limits are tested before out grows, because a few header bytes can declare almost 4
      // GiB.
      if (decodedLen > kS2MaxBlockSize) return fail(ErrTooLarge);
      if (decodedLen > maxOut - produced) return fail(ErrExceedsLimit);
      const size_t at = out.size();
      GrowForOverwrite(out, decodedLen);
      // Taken after the growth, which may have moved the buffer.
      uint8_t* const dst = At(out, at);
      uint32_t crc = 0;
      if (type == kChunkCompressed) {
        if (Error e = detail::S2DecodeBlockWithCrc(body, {dst, decodedLen}, crc)) return fail(e);
      } else {
        crc = detail::CopyWithCrc32c(body, dst, 0);
      }
      // The checksum was gathered while the bytes were written, so a mismatch shows up only once
      // they are in out; fail removes them.
      if (MaskCrc32c(crc) != want) return fail(ErrCorrupt);
      produced += decodedLen;
      continue;
    }
    if (type < 0x80) return fail(ErrUnsupported);
    // Padding (0xfe) and skippable chunks (0x80 to 0xfd) carry nothing for the reader.
  }
  return Error();
}

// The template bodies live here, so another output type needs its own line below to link.
template void S2EncodeStream(std::span<const uint8_t>, std::vector<uint8_t>&);
template void S2EncodeStream(std::span<const uint8_t>, std::string&);
template Error S2DecodeStream(std::span<const uint8_t>, std::vector<uint8_t>&, uint64_t);
template Error S2DecodeStream(std::span<const uint8_t>, std::string&, uint64_t);
template Error S2DecodeStream(std::span<const uint8_t>, platform::memory::HugePageString&,
                              uint64_t);

}  // namespace platform::compress
