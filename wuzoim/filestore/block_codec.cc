#include <fmt/format.h>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/util.h"

// The store's side of block compression: loaded block files become plain records, and finished
// blocks are rewritten compressed. The codec is the compression module's.

namespace wuzoim::filestore {

using platform::error::Fail;

namespace {
constexpr uint64_t kMaxDecodedBlockSize = maxBlockSize + kMaxRecordLen;
}  // namespace

Result<std::string> decompressBlock(std::string&& buf) {
  CompressionInfo info;
  auto hl = info.UnmarshalMetadata(bytesOf(buf));
  if (!hl) return Fail(hl.error());
  if (*hl == 0) return std::move(buf);
  // A block is sealed once it passes its size, so it holds at most the largest block size plus
  // one record; a header declaring more is damage, refused before anything is allocated.
  if (info.OriginalSize > kMaxDecodedBlockSize) {
    return Fail(Error::New(fmt::format("compressed block declares {} bytes, more than {}",
                                       info.OriginalSize, kMaxDecodedBlockSize)));
  }
  // The content is decoded straight into a pooled buffer; the loaded one goes back to the pools.
  std::string out = getMsgBlockBuf(static_cast<int64_t>(info.OriginalSize));
  if (Error e = DecompressTo(info.Algorithm, bytesOf(buf).subspan(*hl), info.OriginalSize, out)) {
    recycleMsgBlockBuf(std::move(out));
    return Fail(e);
  }
  recycleMsgBlockBuf(std::move(buf));
  return out;
}

Error recompressOnDiskIfNeeded(msgBlock& mb, StoreCompression alg) {
  // Caller holds the block's write lock.
  if (alg == NoCompression || mb.mfn.empty()) return Error();
  RecompressBlock blk;
  blk.mfn = mb.mfn;
  blk.withDiskSlot = [](const std::function<void()>& fn) {
    DiosToken tok;
    fn();
  };
  auto r = RecompressBlockFile(blk, alg);
  if (!r) return r.error();
  if (r->has_value()) {
    mb.cmp = alg;
    mb.rbytes = **r;
  }
  return Error();
}

}  // namespace wuzoim::filestore
