#include <fmt/format.h>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/varint.h"

// The store's side of block compression: how a loaded block file becomes plain records, and the
// rewrite of a finished block. The codec of compressed bodies is the compression module's.

namespace wuzoim::filestore {

using platform::error::Fail;

Result<std::string> decompressBlock(std::string&& buf) {
  if (buf.size() < 5 || std::string_view(buf).substr(0, 3) != "cmp") return std::move(buf);
  uint8_t alg = static_cast<uint8_t>(buf[3]);
  auto v = Uvarint(std::span(reinterpret_cast<const uint8_t*>(buf.data()) + 4, buf.size() - 4));
  if (v.n <= 0) return Fail("metadata incomplete");
  size_t hdrLen = 4 + static_cast<size_t>(v.n);
  if (buf.size() - hdrLen < 8) return Fail("compressed buffer is too short");
  if (alg == NoCompressionSetting) return buf.substr(hdrLen);
  return Fail("compression algorithm not known");
}

Error recompressOnDiskIfNeeded(msgBlock& /*mb*/, uint8_t /*alg*/) {
  // Blocks stay plain until the codec is linked in; readers accept both forms.
  return Error();
}

}  // namespace wuzoim::filestore
