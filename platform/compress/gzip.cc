/*
 * Turns whole buffers into gzip and back with zlib's streaming calls. Compression makes one
 * member; decompression walks the input member by member, with a fresh zlib stream for each, and
 * collects the output in one string that is returned only once the last member has ended. Both
 * loops size their input and output windows with Piece, which reads one process-wide limit.
 */
#include "platform/compress/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace platform::compress {

using error::Error;
using error::Fail;
using error::Result;

const Error ErrGzipEOF = Error::New("EOF");
const Error ErrGzipUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrGzipHeader = Error::New("gzip: invalid header");
const Error ErrGzipChecksum = Error::New("gzip: invalid checksum");

namespace {

// Stays between 1 and UINT_MAX, so the cast in Piece cannot truncate and a piece is empty only
// when nothing is left.
std::atomic<size_t> piece{std::numeric_limits<uInt>::max()};

uInt Piece(size_t left) { return static_cast<uInt>(std::min(left, piece.load())); }

}  // namespace

void SetGzipPieceForTesting(size_t bytes) {
  piece = bytes == 0 ? std::numeric_limits<uInt>::max()
                     : std::min<size_t>(bytes, std::numeric_limits<uInt>::max());
}

Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream z{};
  // 16 + 15: a gzip wrapper around a full 32 KiB window.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: cannot start the compressor");
  std::string out(deflateBound(&z, data.size()), '\0');
  size_t in = 0, made = 0;
  int rc;
  // The pointers are set anew each round from in and made, because resize may move out.
  // Z_BUF_ERROR only says that a round made no progress, so it loops like Z_OK.
  do {
    if (made == out.size()) out.resize(out.size() * 2);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in));
    z.avail_in = Piece(data.size() - in);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + made);
    z.avail_out = Piece(out.size() - made);
    // deflate lowers both counts by what it uses, and the differences advance in and made. With a
    // piece of 7, ten bytes go as 7 with Z_NO_FLUSH and, once those are taken, 3 with Z_FINISH.
    const uInt offered = z.avail_in, room = z.avail_out;
    // The end is asked for only once the last piece of input is offered.
    rc = deflate(&z, in + offered == data.size() ? Z_FINISH : Z_NO_FLUSH);
    in += offered - z.avail_in;
    made += room - z.avail_out;
  } while (rc == Z_OK || rc == Z_BUF_ERROR);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(made);
  return out;
}

Result<std::string> GzipUncompress(std::string_view data) {
  // Without this check the loop would not run and empty input would decode to an empty string.
  if (data.empty()) return Fail(ErrGzipEOF);
  std::string out;
  char buf[64 * 1024];
  while (!data.empty()) {
    // Each member must begin with the gzip magic and the DEFLATE method.
    if (data.size() < 10) return Fail(ErrGzipUnexpectedEOF);
    if (static_cast<uint8_t>(data[0]) != 0x1f || static_cast<uint8_t>(data[1]) != 0x8b ||
        data[2] != 8)
      return Fail(ErrGzipHeader);
    z_stream z{};
    if (inflateInit2(&z, 16 + 15) != Z_OK) return Fail("gzip: cannot start the decompressor");
    size_t offered = 0;  // bytes of data handed to zlib so far
    int rc;
    do {
      // Refills only when zlib has drained the last piece. With no data left, inflate soon makes
      // no progress and returns Z_BUF_ERROR, which is how a cut member shows.
      if (z.avail_in == 0 && offered < data.size()) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offered));
        z.avail_in = Piece(data.size() - offered);
        offered += z.avail_in;
      }
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = Piece(sizeof buf);
      const uInt room = z.avail_out;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, room - z.avail_out);
    } while (rc == Z_OK);
    std::string msg = z.msg ? z.msg : "";
    // zlib stops at the member's end, perhaps inside a piece: 50 bytes offered with 20 unread
    // means the member took 30, and the next starts there.
    size_t used = offered - z.avail_in;
    inflateEnd(&z);
    if (rc == Z_BUF_ERROR) return Fail(ErrGzipUnexpectedEOF);  // input ran out inside the member
    // Z_DATA_ERROR covers many faults, so only zlib's message text tells a trailer mismatch from
    // damaged data.
    if (rc == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check"))
      return Fail(ErrGzipChecksum);
    if (rc == Z_DATA_ERROR && msg == "incorrect header check") return Fail(ErrGzipHeader);
    if (rc != Z_STREAM_END) return Fail("gzip: corrupt input: " + msg);
    data.remove_prefix(used);
  }
  return out;
}

}  // namespace platform::compress
