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
  auto plain = Decompress(info.Algorithm, bytesOf(buf).subspan(*hl), info.OriginalSize);
  if (!plain) return Fail(plain.error());
  // The loaded buffer goes back to the pools; the decoded content takes its place.
  std::string out = getMsgBlockBuf(static_cast<int64_t>(plain->size()));
  out.assign(reinterpret_cast<const char*>(plain->data()), plain->size());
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
