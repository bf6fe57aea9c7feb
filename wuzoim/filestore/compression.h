#pragma once

// Block compression of the message log store: the compressed block layout, its codec and the
// in-place recompression of a finished block file.
//
// How the store calls it (target wuzoim_filestore_compression):
// - Loading and rescanning a block: after decryption, `DecompressIfNeeded(buf)` turns the file
//   content into the plain block content in place (a plain file is left as it is). On error the
//   buffer is not block content: report the block as unreadable and never cut the file at an
//   offset of it; a compressed block whose decoded length differs from its header is such an
//   error, so a damaged compressed file is never truncated to a shorter plain one.
// - Compaction: `CompressWithHeader(cmp, plain, out)` appends the bytes to write (header and body,
//   or the plain content for NoCompression); encrypt them as a whole as for any block file.
// Buffers may be std::string or std::vector<uint8_t> (and the store's block buffers where
// they are decoded into).
// - `recompressOnDiskIfNeeded` of a block, run as a background task after a roll-over, holding the
//   block's write lock for the whole call:
//     auto r = RecompressBlockFile({.mfn = mfn, .withDiskSlot = ..., .crypt = ...},
//                                  fs->fcfg.Compression);
//     if (r && r->has_value()) { cmp = alg; rbytes = **r; }
//   `withDiskSlot(fn)` must run fn while holding one slot of `dios`; `crypt`, set only when the
//   block has a stream cipher, must make a fresh stream from the block's seed and nonce, keep it
//   as the block's `bek` and XOR the given bytes in place.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/memory/huge_pages.h"

namespace wuzoim::filestore {

// The algorithm byte of a compressed block; values other than these two are unknown.
enum StoreCompression : uint8_t {
  NoCompression = 0,
  S2Compression = 1,
};

// Encodes a whole plain block content (at least 8 bytes): the framed S2 stream of all but its last
// 8 bytes, then those 8 bytes as they are. No header. NoCompression returns the content unchanged.
platform::error::Result<std::vector<uint8_t>> Compress(StoreCompression alg,
                                                       std::span<const uint8_t> buf);

// Decodes what follows the header of a compressed block: a body and its 8 trailing bytes. When
// `originalSize` is given (the header's `OriginalSize`) and alg decodes anything, a decoded length
// other than it is an error; decoding stops as soon as the output outgrows it.
platform::error::Result<std::vector<uint8_t>> Decompress(
    StoreCompression alg, std::span<const uint8_t> buf,
    std::optional<uint64_t> originalSize = std::nullopt);
// The same, decoded into out (emptied first), so a pooled buffer takes the content directly.
platform::error::Error DecompressTo(StoreCompression alg, std::span<const uint8_t> buf,
                                    std::optional<uint64_t> originalSize, std::string& out);
platform::error::Error DecompressTo(StoreCompression alg, std::span<const uint8_t> buf,
                                    std::optional<uint64_t> originalSize,
                                    platform::memory::HugePageString& out);

// The header of a compressed block: "cmp", the algorithm byte, the varint of the plain length.
struct CompressionInfo {
  StoreCompression Algorithm = NoCompression;
  uint64_t OriginalSize = 0;

  std::vector<uint8_t> MarshalMetadata() const;
  // Fills the fields from the start of b and returns the header length; 0 means b is a plain
  // block. A header whose length varint is cut short or overflows fails with "metadata incomplete".
  platform::error::Result<size_t> UnmarshalMetadata(std::span<const uint8_t> b);
};

// Appends to out the file image of a block compressed with alg: header then Compress output;
// NoCompression gives the plain content itself.
platform::error::Error CompressWithHeader(StoreCompression alg, std::span<const uint8_t> plain,
                                          std::vector<uint8_t>& out);
platform::error::Error CompressWithHeader(StoreCompression alg, std::span<const uint8_t> plain,
                                          std::string& out);

// Replaces the (already decrypted) content of a block file with the plain block content.
platform::error::Error DecompressIfNeeded(std::vector<uint8_t>& buf);
platform::error::Error DecompressIfNeeded(std::string& buf);

struct RecompressBlock {
  std::string mfn;  // the block file
  std::function<void(const std::function<void()>&)> withDiskSlot;
  std::function<platform::error::Error(std::span<uint8_t>)> crypt;  // empty without a cipher
};

// Rewrites a finished block file compressed with alg, through a temporary file renamed over it.
// Returns the number of bytes written, or nullopt when the file already uses alg (or alg is
// NoCompression) and nothing was written. On failure the block file is left as it was.
platform::error::Result<std::optional<uint64_t>> RecompressBlockFile(const RecompressBlock& blk,
                                                                     StoreCompression alg);

}  // namespace wuzoim::filestore
