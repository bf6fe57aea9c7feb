/*
 * Converts blocks between plain and compressed form and can rewrite a block file in a new form. A
 * compressed block is a short header, the compressed body and the last 8 bytes of the plain block
 * unchanged; a plain block has no header at all. Compress and Decompress work without the header,
 * CompressWithHeader and DecompressIfNeeded add or interpret it, and RecompressBlockFile combines
 * these with file access and optional encryption. The overloads for different containers share
 * templates.
 */
#include "wuzoim/filestore/compression.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/compress/s2_stream.h"

namespace wuzoim::filestore {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;
using platform::error::Wrap;

namespace {

constexpr size_t kChecksumLen = 8;  // the last record's checksum, kept outside the stream
constexpr uint8_t kMagic[3] = {'c', 'm', 'p'};
// Three magic bytes, one algorithm byte and at most ten bytes of variable-length size.
constexpr size_t kMaxHeaderLen = 14;

const Error errUncompressedTooShort = Error::New("uncompressed buffer is too short");
const Error errCompressedTooShort = Error::New("compressed buffer is too short");
const Error errUnknownAlgorithm = Error::New("compression algorithm not known");
const Error errMetadataIncomplete = Error::New("metadata incomplete");

Error Errno(std::string_view op, const std::string& path) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::strerror(errno)));
}

Result<std::vector<uint8_t>> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  std::vector<uint8_t> buf;
  size_t used = 0;
  for (;;) {
    // Keeps at least 64 KiB free before each read, doubling once the buffer is large, so no file
    // size has to be known beforehand. The unused tail is cut off after the loop.
    if (buf.size() - used < 65536) buf.resize(std::max<size_t>(buf.size() * 2, used + 65536));
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(used);
  return buf;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::span<const uint8_t> Bytes(const std::vector<uint8_t>& v) { return v; }

// Appends the Compress output of buf to out.
template <class Out>
Error AppendCompressed(StoreCompression alg, std::span<const uint8_t> buf, Out& out) {
  // The last 8 bytes are split off below, so a shorter input, including an empty one, is refused
  // for either algorithm.
  if (buf.size() < kChecksumLen) return errUncompressedTooShort;
  switch (alg) {
    case NoCompression:
      out.insert(out.end(), buf.begin(), buf.end());
      return {};
    case S2Compression: {
      // For a 100-byte block, 92 bytes are compressed and the final 8 are copied as they are.
      const size_t body = buf.size() - kChecksumLen;
      platform::compress::S2EncodeStream(buf.first(body), out);
      out.insert(out.end(), buf.begin() + body, buf.end());
      return {};
    }
  }
  return errUnknownAlgorithm;
}

// Appends the Decompress output of buf to out, which is empty.
template <class Out>
Error DecompressInto(StoreCompression alg, std::span<const uint8_t> buf,
                     std::optional<uint64_t> originalSize, Out& out) {
  if (buf.size() < kChecksumLen) return errCompressedTooShort;
  switch (alg) {
    case NoCompression:
      out.assign(buf.begin(), buf.end());
      return {};
    case S2Compression: {
      const auto body = buf.first(buf.size() - kChecksumLen);
      const auto checksum = buf.last(kChecksumLen);
      uint64_t limit = std::numeric_limits<uint64_t>::max();
      if (originalSize) {
        if (*originalSize < kChecksumLen) {
          return Error::New(
              fmt::format("decompressed size mismatch (more than {} bytes)", *originalSize));
        }
        // The stated size includes the trailing checksum, which is not in the stream: a size of
        // 1000 lets the stream produce at most 992 bytes. The limit stops oversized output while
        // decoding, before it fills memory.
        limit = *originalSize - kChecksumLen;
        // The header is outside input: reserve only what the body could plausibly hold.
        out.reserve(std::min<uint64_t>(*originalSize, uint64_t{body.size()} * 64 + kChecksumLen));
      }
      if (Error e = platform::compress::S2DecodeStream(body, out, limit)) {
        // Without a stated size the limit is the largest 64-bit value, beyond what a stream can
        // produce, so originalSize is set when this error arrives.
        if (e == platform::compress::ErrExceedsLimit) {
          return Error::New(
              fmt::format("decompressed size mismatch (more than {} bytes)", *originalSize));
        }
        return Wrap("error reading compression reader", e);
      }
      out.insert(out.end(), checksum.begin(), checksum.end());
      // The limit has already ruled out too much output; this catches a stream that ended too
      // early.
      if (originalSize && out.size() != *originalSize) {
        return Error::New(
            fmt::format("decompressed size mismatch ({} != {})", out.size(), *originalSize));
      }
      return {};
    }
  }
  return errUnknownAlgorithm;
}

template <class Buf>
Error DecompressIfNeededImpl(Buf& buf) {
  CompressionInfo info;
  auto hdr = info.UnmarshalMetadata(Bytes(buf));
  if (!hdr) return hdr.error();
  // No header means the block is plain and stays untouched.
  if (*hdr == 0) return {};
  Buf plain;
  if (Error e =
          DecompressInto(info.Algorithm, Bytes(buf).subspan(*hdr), info.OriginalSize, plain)) {
    return e;
  }
  // Replaced only after complete success, so a failed call leaves the caller's bytes as they were.
  buf = std::move(plain);
  return {};
}

template <class Out>
Error CompressWithHeaderImpl(StoreCompression alg, std::span<const uint8_t> plain, Out& out) {
  // Plain output gets no header, and the missing magic is what UnmarshalMetadata later takes as
  // the sign of a plain block.
  if (alg != NoCompression) {
    const auto hdr = CompressionInfo{alg, plain.size()}.MarshalMetadata();
    out.reserve(out.size() + hdr.size() + plain.size() / 2 + 64);
    out.insert(out.end(), hdr.begin(), hdr.end());
  }
  return AppendCompressed(alg, plain, out);
}

}  // namespace

Result<std::vector<uint8_t>> Compress(StoreCompression alg, std::span<const uint8_t> buf) {
  std::vector<uint8_t> out;
  if (Error e = AppendCompressed(alg, buf, out)) return Fail(e);
  return out;
}

Result<std::vector<uint8_t>> Decompress(StoreCompression alg, std::span<const uint8_t> buf,
                                        std::optional<uint64_t> originalSize) {
  std::vector<uint8_t> out;
  if (Error e = DecompressInto(alg, buf, originalSize, out)) return Fail(e);
  return out;
}

Error DecompressTo(StoreCompression alg, std::span<const uint8_t> buf,
                   std::optional<uint64_t> originalSize, std::string& out) {
  out.clear();
  return DecompressInto(alg, buf, originalSize, out);
}

Error DecompressTo(StoreCompression alg, std::span<const uint8_t> buf,
                   std::optional<uint64_t> originalSize, platform::memory::HugePageString& out) {
  out.clear();
  return DecompressInto(alg, buf, originalSize, out);
}

// The size is written seven bits at a time, lowest first, with the high bit set on every byte but
// the last. A size of 300 becomes 0xAC 0x02, making a header of 6 bytes.
std::vector<uint8_t> CompressionInfo::MarshalMetadata() const {
  std::vector<uint8_t> out(kMagic, kMagic + 3);
  out.reserve(kMaxHeaderLen);
  out.push_back(Algorithm);
  uint64_t v = OriginalSize;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Returns the header's length, or zero when the magic is absent or the input is shorter than the
// smallest header. The algorithm byte is taken over unchecked; an unknown value is rejected later
// by DecompressInto.
Result<size_t> CompressionInfo::UnmarshalMetadata(std::span<const uint8_t> b) {
  Algorithm = NoCompression;
  OriginalSize = 0;
  if (b.size() < 5 || std::memcmp(b.data(), kMagic, 3) != 0) return size_t{0};
  Algorithm = static_cast<StoreCompression>(b[3]);
  uint64_t v = 0;
  for (size_t i = 0; i < 10 && 4 + i < b.size(); ++i) {
    const uint8_t c = b[4 + i];
    // Nine bytes supply 63 bits, so the tenth may add just one more; a larger value would overflow
    // 64 bits and is reported as incomplete metadata.
    if (i == 9 && c > 1) break;
    v |= uint64_t{c & 0x7fu} << (7 * i);
    if (c < 0x80) {
      OriginalSize = v;
      return 4 + i + 1;
    }
  }
  return Fail(errMetadataIncomplete);
}

Error CompressWithHeader(StoreCompression alg, std::span<const uint8_t> plain,
                         std::vector<uint8_t>& out) {
  return CompressWithHeaderImpl(alg, plain, out);
}

Error CompressWithHeader(StoreCompression alg, std::span<const uint8_t> plain, std::string& out) {
  return CompressWithHeaderImpl(alg, plain, out);
}

Error DecompressIfNeeded(std::vector<uint8_t>& buf) { return DecompressIfNeededImpl(buf); }

Error DecompressIfNeeded(std::string& buf) { return DecompressIfNeededImpl(buf); }

// Returns the new file's size, or nullopt when there is nothing to do: the target is NoCompression
// or the block already uses alg. The original file stays in place until the final rename, so an
// earlier failure leaves it unchanged.
Result<std::optional<uint64_t>> RecompressBlockFile(const RecompressBlock& blk,
                                                    StoreCompression alg) {
  if (alg == NoCompression) return std::nullopt;
  // Runs a disk step under the caller's slot if one is supplied. Only the read and the creation of
  // the temporary file use it, so compressing does not occupy a slot.
  auto withSlot = [&](const std::function<void()>& fn) {
    if (blk.withDiskSlot) {
      blk.withDiskSlot(fn);
    } else {
      fn();
    }
  };

  Result<std::vector<uint8_t>> read;
  withSlot([&] { read = ReadWholeFile(blk.mfn); });
  if (!read) return Fail(Wrap("failed to read original block from disk", read.error()));
  std::vector<uint8_t>& content = *read;
  if (blk.crypt && !content.empty()) {
    // The same callback decrypts here and encrypts the new image below, so it must be its own
    // inverse and start from the same state on both calls.
    if (Error e = blk.crypt(content)) return Fail(e);
  }

  CompressionInfo info;
  auto hdr = info.UnmarshalMetadata(content);
  if (!hdr) return Fail(Wrap("failed to read existing metadata header", hdr.error()));
  if (info.Algorithm == alg) return std::nullopt;
  const std::span<const uint8_t> stored(content.data() + *hdr, content.size() - *hdr);
  auto plain = Decompress(info.Algorithm, stored, info.OriginalSize);
  if (!plain) return Fail(Wrap("failed to decompress original block", plain.error()));

  const std::string tmp = blk.mfn + ".tmp";
  int fd = -1;
  withSlot([&] { fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); });
  if (fd < 0) return Fail(Wrap("failed to create temporary file", Errno("open", tmp)));
  // For failures while fd is still open: closes it, removes the temporary file and passes the
  // error on.
  auto discard = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(e);
  };

  std::vector<uint8_t> image;
  if (Error e = CompressWithHeader(alg, *plain, image)) {
    return discard(Wrap("failed to compress block", e));
  }
  if (blk.crypt && !image.empty()) {
    if (Error e = blk.crypt(image)) return discard(e);
  }

  size_t written = 0;
  while (written < image.size()) {
    const ssize_t n = ::write(fd, image.data() + written, image.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return discard(Wrap("failed to write to temporary file", Errno("write", tmp)));
    if (n == 0) break;
    written += static_cast<size_t>(n);
  }
  if (written != image.size()) {
    return discard(
        Error::New(fmt::format("short write to temporary file ({} != {})", written, image.size())));
  }
  // The data must be on disk before the rename; otherwise a crash could leave the block's name
  // pointing at incomplete contents.
  if (::fsync(fd) != 0) {
    return discard(Wrap("failed to sync temporary file", Errno("sync", tmp)));
  }
  // The descriptor must not be closed a second time after a failed close, so this path removes the
  // file itself and does not use discard.
  if (::close(fd) != 0) {
    Error e = Wrap("failed to close temporary file", Errno("close", tmp));
    ::unlink(tmp.c_str());
    return Fail(e);
  }
  // The temporary file sits beside the block, so the rename stays within one directory and
  // replaces the old file in one step; a reader opening the name gets either the old block or the
  // new one.
  if (::rename(tmp.c_str(), blk.mfn.c_str()) != 0) {
    return Fail(Wrap("failed to move temporary file into place", Errno("rename", tmp)));
  }
  return uint64_t{written};
}

}  // namespace wuzoim::filestore
