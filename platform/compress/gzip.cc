#include "platform/compress/gzip.h"

#include <zlib.h>

namespace platform::compress {

using error::Error;
using error::Fail;
using error::Result;

const Error ErrGzipEOF = Error::New("EOF");
const Error ErrGzipUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrGzipHeader = Error::New("gzip: invalid header");
const Error ErrGzipChecksum = Error::New("gzip: invalid checksum");

Result<std::string> GzipCompress(std::string_view data, int level) {
  z_stream z{};
  // 16 + 15: a gzip wrapper around a full 32 KiB window.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail("gzip: cannot start the compressor");
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  return out;
}

Result<std::string> GzipUncompress(std::string_view data) {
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
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    std::string msg = z.msg ? z.msg : "";
    size_t used = data.size() - z.avail_in;
    inflateEnd(&z);
    if (rc == Z_BUF_ERROR) return Fail(ErrGzipUnexpectedEOF);  // input ran out inside the member
    if (rc == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check"))
      return Fail(ErrGzipChecksum);
    if (rc == Z_DATA_ERROR && msg == "incorrect header check") return Fail(ErrGzipHeader);
    if (rc != Z_STREAM_END) return Fail("gzip: corrupt input: " + msg);
    data.remove_prefix(used);
  }
  return out;
}

}  // namespace platform::compress
