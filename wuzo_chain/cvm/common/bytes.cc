/*
 * Decodes hex leniently, returning what it could read instead of an error, and gzips a buffer in
 * memory with zlib, where failures are reported.
 */
#include "wuzo_chain/cvm/common/bytes.h"

#include <zlib.h>

#include <limits>
#include <string>

#include "wuzo_chain/cvm/common/hexutil/hexutil.h"

namespace wuzo_chain::cvm::common {

using platform::error::Error;

namespace {

std::string_view DropPrefix(std::string_view s) {
  return hexutil::Has0xPrefix(s) ? s.substr(2) : s;
}

}  // namespace

std::vector<uint8_t> FromHex(std::string_view s) {
  s = DropPrefix(s);
  if (s.size() % 2 == 1) return Hex2Bytes("0" + std::string(s));
  return Hex2Bytes(s);
}

std::vector<uint8_t> Hex2Bytes(std::string_view str) {
  str = DropPrefix(str);
  std::vector<uint8_t> out;
  out.reserve(str.size() / 2);
  // Comparing i + 1 avoids a wrap-around on an empty string and leaves a last odd digit unread.
  for (size_t i = 0; i + 1 < str.size(); i += 2) {
    const int hi = hexutil::HexDigit(str[i]), lo = hexutil::HexDigit(str[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

platform::error::Result<std::vector<uint8_t>> ZipBytes(std::span<const uint8_t> source) {
  // avail_in is a uInt, so a larger size would be cut and part of the input lost.
  if (source.size() > std::numeric_limits<uInt>::max()) {
    return platform::error::Fail("gzip: input too large");
  }
  z_stream zs{};
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return platform::error::Fail("gzip: " + std::string(zs.msg ? zs.msg : "init failed"));
  }
  // deflateBound assumes a single finishing call; the 64 extra bytes leave room for what the sync
  // flush adds.
  std::vector<uint8_t> out(deflateBound(&zs, source.size()) + 64);
  zs.next_in = const_cast<Bytef*>(source.data());
  zs.avail_in = static_cast<uInt>(source.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  Error err;
  for (int flush : {Z_SYNC_FLUSH, Z_FINISH}) {
    const int rc = deflate(&zs, flush);
    // Only Z_STREAM_END shows that the gzip trailer was written, so the finishing call accepts
    // nothing else.
    if (rc == Z_STREAM_ERROR || (flush == Z_FINISH && rc != Z_STREAM_END)) {
      err = Error::New("gzip: " + std::string(zs.msg ? zs.msg : "compression failed"));
      break;
    }
  }
  const size_t written = out.size() - zs.avail_out;
  // Runs on failure too, before the early return; err already has its own copy of the message.
  deflateEnd(&zs);
  if (err) return platform::error::Fail(err);
  out.resize(written);
  return out;
}

}  // namespace wuzo_chain::cvm::common
