#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<Buffer> decompressBlock(Buffer&& buf) {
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
  Buffer out = getMsgBlockBuf(static_cast<int64_t>(info.OriginalSize));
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
  blk.withDiskSlot = [hook = mb.fs->fcfg.hook](const std::function<void()>& fn) {
    if (hook) hook("recompress.disk");
    DiosToken tok;
    fn();
  };
  if (mb.bek) {
    struct stat st;
    // An empty file would skip the decrypting call of the hook: nothing to do for it anyway.
    if (::stat(mb.mfn.c_str(), &st) != 0 || st.st_size == 0) return Error();
    // Read with the block's keys, written under fresh ones: the first call of the hook
    // decrypts, the second encrypts the new image, whose key waits in "%d.key.new" until the
    // new file is in place.
    const std::string key = fmt::format("{}/{}.key", mb.fs->msgsDir(), mb.index);
    const std::string pending = key + ".new";
    std::optional<EncryptionKeys> fresh;
    int calls = 0;
    blk.crypt = [&](std::span<uint8_t> bytes) -> Error {
      if (calls++ == 0) {
        auto s = genBlockEncryptionKey(mb.fs->fcfg.Cipher, mb.seed, mb.nonce);
        if (!s) return s.error();
        (*s)->XorKeyStream(bytes);
        return Error();
      }
      auto k = mb.fs->genEncryptionKeys(mb.fs->blockContext(mb.index));
      if (!k) return k.error();
      if (Error err = writeFileWithSync(pending, bytesOf(k->keyFile), 0600)) return err;
      k->bek->XorKeyStream(bytes);
      fresh = std::move(*k);
      return Error();
    };
    auto r = RecompressBlockFile(blk, alg);
    if (!r || !r->has_value()) {
      if (fresh) ::unlink(pending.c_str());
      if (!r) return r.error();
      return Error();
    }
    (void)syncDir(mb.fs->msgsDir());
    if (fresh) {
      mb.setKeys(std::move(*fresh));
      (void)renameSynced(pending, key);
    }
    mb.cmp = alg;
    mb.rbytes = **r;
    return Error();
  }
  auto r = RecompressBlockFile(blk, alg);
  if (!r) return r.error();
  if (r->has_value()) {
    mb.cmp = alg;
    mb.rbytes = **r;
  }
  return Error();
}

}  // namespace wuzoim::filestore
