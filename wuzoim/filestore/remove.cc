#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/sched/scheduler.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/ttl.h"

namespace wuzoim::filestore {

using platform::error::Fail;
namespace fsys = std::filesystem;

namespace {

constexpr uint64_t compactMinimum = 2 * 1024 * 1024;

bool shouldCompactInline(const msgBlock& mb) {
  return mb.rbytes > compactMinimum && 2 * mb.bytes < mb.rbytes &&
         (mb.cbytes == 0 || 2 * mb.bytes < mb.cbytes);
}

}  // namespace

Result<bool> FileStore::removeMsg(std::unique_lock<std::shared_mutex>& lk, uint64_t seq,
                                  bool secure, bool viaLimits, bool needFSLock) {
  if (seq == 0) return Fail(ErrStoreMsgNotFound);
  if (needFSLock) lk.lock();
  struct Release {
    std::unique_lock<std::shared_mutex>& lk;
    bool own;
    ~Release() {
      if (own && lk.owns_lock()) lk.unlock();
    }
  } release{lk, needFSLock};
  if (closed) return Fail(ErrStoreClosed);
  if (!viaLimits && sips > 0) return Fail(ErrStoreSnapshotInProgress);
  if (prf) secure = false;

  auto mb = selectMsgBlock(seq);
  if (!mb) return Fail(seq > state.LastSeq ? ErrStoreEOF : ErrStoreMsgNotFound);

  std::unique_lock bl(mb->mu);
  if (mb->closed || seq < mb->firstSeq.load() || mb->dmap.Exists(seq)) return false;
  if (!mb->cacheAlreadyLoaded()) {
    if (Error err = mb->loadMsgsWithLock()) return Fail(err);
  }
  StoreMsg sm;
  auto m = mb->cacheLookup(seq, &sm);
  if (!m) {
    if (m.error() == errDeletedMsg) return false;
    return Fail(m.error());
  }
  // The record is overwritten before any count changes, so a failed erase leaves the store as
  // it was.
  if (secure) {
    auto slot = mb->slotInfo(static_cast<int64_t>(seq - mb->cache_->fseq));
    if (!slot) return Fail(slot.error());
    if (Error err = mb->eraseMsg(seq, slot->ri, slot->rl)) return Fail(err);
  }

  uint64_t msz = fileStoreMsgSize(sm.Subj, sm.hdr, sm.Msg);
  mb->lrts = now();
  if (state.Msgs > 0) state.Msgs--;
  state.Bytes = msz >= state.Bytes ? 0 : state.Bytes - msz;
  if (mb->msgs > 0) mb->msgs--;
  mb->bytes = msz >= mb->bytes ? 0 : mb->bytes - msz;
  mb->noCompact = false;
  dirty++;

  bool wasLast = false;
  if (!sm.Subj.empty() && psim.Find(sm.Subj)) {
    const bool known = mb->ensurePerSubjectInfoLoaded().ok();
    if (known) mb->removeSeqPerSubject(sm.Subj, seq);
    wasLast = removePerSubject(sm.Subj, false);
    if (known && !wasLast) narrowAfterRemoval(sm.Subj, *mb);
  } else {
    untrack(1);
  }

  uint64_t left = mb->msgs;
  if (seq == mb->firstSeq.load()) {
    mb->selectNextFirst();
    if (left > 0 && seq == state.FirstSeq) {
      state.FirstSeq = mb->firstSeq.load();
      state.FirstTime = mb->firstTs == 0 ? Time{} : Time{} + std::chrono::nanoseconds(mb->firstTs);
      firstMoved = true;
    }
  } else if (left > 0) {
    mb->dmap.Insert(seq);
    if (mb != lmb && shouldCompactInline(*mb)) mb->compact();
  }
  if (secure) {
    auto r = mb->flushPendingMsgsLocked();
    if (r && *r) rebuildStateAsync(std::move(*r));
  }
  bool firstSeqNeedsUpdate = false;
  Error rmErr;
  if (left == 0) {
    rmErr = removeMsgBlock(mb);
    firstSeqNeedsUpdate = seq == state.FirstSeq;
  }
  bl.unlock();

  Notification sdm;
  if (wasLast && viaLimits) {
    auto reason = sliceHeader("Mlog-Marker-Reason", sm.hdr);
    if (!reason || reason->empty()) sdm = subjectDeleteMarkerIfNeeded(lk, sm.Subj, "MaxAge");
  }
  if (firstSeqNeedsUpdate) selectNextFirst();
  // The record stays in its file, so a tombstone says it went, for limit removals too: the
  // state file that would otherwise say so may be stale at the next opening. A limit's goes out
  // with the next write: should the process die first, the limits at the opening remove the
  // same records again, being the oldest. Tombstones met at the opening are on disk already.
  if (left > 0 && !replaying) {
    if (Error err = writeTombstone(seq, sm.ts, !viaLimits); err && !rmErr) rmErr = err;
  }
  if (scb || sdm) {
    auto cb = scb;
    lk.unlock();
    if (cb) cb(-1, -static_cast<int64_t>(msz), seq, sm.Subj);
    if (sdm) sdm();
    if (!needFSLock) lk.lock();
  }
  if (rmErr) return Fail(rmErr);
  return true;
}

Error msgBlock::eraseMsg(uint64_t seq, uint32_t ri, uint32_t rl) {
  settleFlightLocked();
  if (rl < emptyRecordLen || !cache_) return errBadMsg;
  std::string rec(rl, '\0');
  auto* p = reinterpret_cast<uint8_t*>(rec.data());
  put32(p, rl);
  put64(p + 4, seq | ebit);
  put64(p + 12, 0);
  put16(p + 20, 0);
  const size_t n = rl - emptyRecordLen;
  if (n > 0 && RAND_bytes(p + msgHdrSize, static_cast<int>(n)) != 1) {
    return Error::New(fmt::format("not enough overwrite bytes read ({} != {})", 0, n));
  }
  hh.Reset();
  hh.Write(std::span<const uint8_t>(p + 4, 16));
  hh.Write(std::span<const uint8_t>(p + msgHdrSize, n));
  auto sum = hh.Sum();
  std::memcpy(p + rl - 8, sum.data(), 8);

  const int64_t off = cache_->off;
  const bool onDisk = static_cast<int64_t>(ri) < off + cache_->wp;
  if (onDisk) {
    if (storedCompression() != NoCompression) {
      // The offset is one of the decoded content: the block is written again whole, as
      // compaction does, from the fully loaded content with the record replaced.
      if (off != 0 || static_cast<uint64_t>(ri) + rl > cache_->buf.size()) return errPartialCache;
      Buffer plain = cache_->buf;
      std::memcpy(plain.data() + ri, rec.data(), rl);
      auto w = rewriteLocked(bytesOf(plain));
      if (!w) return w.error();
      rbytes = *w;
    } else {
      DiosToken tok;
      int fd = ::open(mfn.c_str(), O_RDWR | O_CLOEXEC, 0600);
      if (fd < 0) return ErrnoError("open", mfn, errno);
      ssize_t w;
      do {
        w = ::pwrite(fd, rec.data(), rl, static_cast<off_t>(ri));
      } while (w < 0 && errno == EINTR);
      Error err;
      if (w < 0) {
        err = ErrnoError("write", mfn, errno);
      } else if (static_cast<uint32_t>(w) != rl) {
        err = Error::New(fmt::format("write {}: short write", mfn));
      } else if (::fsync(fd) != 0) {
        err = ErrnoError("sync", mfn, errno);
      }
      ::close(fd);
      if (err) return err;
    }
  }
  if (static_cast<int64_t>(ri) >= off) {
    size_t at = static_cast<size_t>(ri - off);
    if (at < cache_->buf.size()) {
      std::memcpy(cache_->buf.data() + at, rec.data(),
                  std::min<size_t>(rl, cache_->buf.size() - at));
    }
  }
  return Error();
}

StoreCompression msgBlock::storedCompression() {
  if (cmp != NoCompression) return cmp;
  DiosToken tok;
  int fd = ::open(mfn.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return NoCompression;
  uint8_t head[16];
  ssize_t n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n <= 0) return NoCompression;
  CompressionInfo ci;
  auto r = ci.UnmarshalMetadata(std::span<const uint8_t>(head, static_cast<size_t>(n)));
  return r && *r > 0 ? ci.Algorithm : NoCompression;
}

Result<uint64_t> msgBlock::rewriteLocked(std::span<const uint8_t> plain) {
  StoreCompression alg = storedCompression();
  std::string out;
  if (!plain.empty() && alg != NoCompression) {
    if (Error err = CompressWithHeader(alg, plain, out)) return Fail(err);
  } else {
    out.assign(reinterpret_cast<const char*>(plain.data()), plain.size());
  }
  if (bek) {
    auto w = rewriteEncryptedLocked(bytesOf(out));
    if (w) cmp = alg;
    return w;
  }
  // A handle left open would keep writing to the replaced file.
  if (Error err = closeFDsLocked()) return Fail(err);
  const std::string nfn = fmt::format("{}/{}.new", fs->msgsDir(), index);
  if (Error err = writeFileWithSync(nfn, bytesOf(out), 0600)) {
    DiosToken tok;
    ::unlink(nfn.c_str());
    return Fail(err);
  }
  if (fs->fcfg.hook) fs->fcfg.hook("compact.new");
  {
    DiosToken tok;
    if (::rename(nfn.c_str(), mfn.c_str()) != 0) {
      Error err = ErrnoError("rename", nfn, errno);
      ::unlink(nfn.c_str());
      return Fail(err);
    }
  }
  (void)syncDir(fs->msgsDir());
  if (fs->fcfg.hook) fs->fcfg.hook("compact.renamed");
  cmp = alg;
  return static_cast<uint64_t>(out.size());
}

void msgBlock::compactWithFloor(uint64_t floor) {
  bool wasLoaded = cacheAlreadyLoaded();
  if (!wasLoaded && loadMsgsWithLock()) return;
  if (!cache_ || cache_->off != 0 || !bytesPending().empty()) return;
  const Buffer& buf = cache_->buf;
  const uint64_t L = buf.size();
  const auto* b = reinterpret_cast<const uint8_t*>(buf.data());
  Buffer nbuf = getMsgBlockBuf(static_cast<int64_t>(L));
  nbuf.clear();
  struct Recycle {
    Buffer& s;
    ~Recycle() { recycleMsgBlockBuf(std::move(s)); }
  } recycle{nbuf};

  const uint64_t fseq = firstSeq.load();
  uint64_t newFirst = fseq;
  bool firstSet = false;
  for (uint64_t i = 0; i < L;) {
    if (L - i < msgHdrSize) return;
    uint64_t rl = le32(b + i) & ~hbit;
    uint16_t slen = le16(b + i + 20);
    if (rl < msgHdrSize || rl > rlBadThresh || rl < emptyRecordLen || slen > rl - emptyRecordLen ||
        i + rl > L) {
      return;
    }
    uint64_t word = le64(b + i + 4);
    uint64_t s = word & ~(tbit | ebit);
    bool keep = false;
    if (s == 0 || (word & ebit) || dmap.Exists(s)) {
      keep = false;
    } else if ((word & tbit) == 0) {
      keep = s >= fseq;
      if (keep && !firstSet) {
        newFirst = s;
        firstSet = true;
      }
    } else {
      keep = floor <= s && s < fseq;
    }
    if (keep) nbuf.append(buf, i, rl);
    i += rl;
  }

  auto w = rewriteLocked(bytesOf(nbuf));
  if (!w) return;
  // Only now that the rewritten file is in place does the block's state follow it.
  fileFirst = newFirst;
  needSync = true;
  if (*w == rbytes) {
    noCompact = true;
  } else {
    rbytes = *w;
  }
  cbytes = bytes;
  for (uint64_t q = fseq; q < newFirst; q++) dmap.Delete(q);
  firstSeq = newFirst;
  clearCacheAndOffset();
  if (wasLoaded) (void)loadMsgsWithLock();
}

Result<Buffer> msgBlock::plainContentLocked() {
  if (!bytesPending().empty()) {
    auto r = flushPendingMsgsLocked();
    if (!r) return Fail(r.error());
    if (*r) fs->rebuildStateAsync(std::move(*r));
  }
  auto loaded = loadBlock(Buffer());
  if (!loaded) {
    if (loaded.error() == errNoBlkData) return Buffer();
    return Fail(loaded.error());
  }
  if (Error err = decryptLoaded(*loaded)) {
    recycleMsgBlockBuf(std::move(*loaded));
    return Fail(err);
  }
  return decompressBlock(std::move(*loaded));
}

Result<std::vector<msgId>> FileStore::tombstonesStillNeeded(msgBlock& mb) {
  // The sequences other blocks' files may still hold records of, by block, ascending.
  std::vector<std::pair<uint64_t, uint64_t>> held;
  for (auto& b : blks) {
    uint64_t f = b->fileFirst.load(), l = b->lastSeq.load();
    if (b.get() != &mb && f <= l) held.emplace_back(f, l);
  }
  std::vector<msgId> out;
  if (held.empty()) return out;
  std::sort(held.begin(), held.end());
  // Each range reaches at least as far as the ranges before it: a look-up finds the last range
  // that starts at or below a sequence and asks whether anything up to there reaches it.
  for (size_t k = 1; k < held.size(); k++) {
    held[k].second = std::max(held[k].second, held[k - 1].second);
  }
  // A cache from the start of the file holds all of it, pending records included.
  std::optional<Buffer> loaded;
  std::span<const uint8_t> all;
  if (mb.cache_ && mb.cache_->off == 0) {
    all = bytesOf(mb.cache_->buf);
  } else {
    auto content = mb.plainContentLocked();
    if (!content) return Fail(content.error());
    loaded = std::move(*content);
    all = bytesOf(*loaded);
  }
  for (uint64_t i = 0; i < all.size();) {
    RecordShape s;
    if (!readShape(all.subspan(i), s)) break;
    i += s.rl;
    if ((s.seqWord & tbit) == 0) continue;
    const uint64_t seq = s.seqWord & ~(tbit | ebit);
    auto it = std::upper_bound(held.begin(), held.end(), std::pair{seq, UINT64_MAX});
    if (it != held.begin() && std::prev(it)->second >= seq) out.push_back({seq, s.ts});
  }
  if (loaded) recycleMsgBlockBuf(std::move(*loaded));
  return out;
}

bool FileStore::isLive(uint64_t seq) {
  auto mb = selectMsgBlock(seq);
  if (!mb) return false;
  std::shared_lock bl(mb->mu);
  return !mb->closed && seq >= mb->firstSeq.load() && seq <= mb->lastSeq.load() &&
         !mb->dmap.Exists(seq);
}

uint64_t FileStore::lowestFileSequence() {
  uint64_t low = UINT64_MAX;
  for (auto& b : blks) {
    uint64_t f = b->fileFirst.load();
    if (f <= b->lastSeq.load()) low = std::min(low, f);
  }
  return low;
}

void FileStore::rebuildFirst() {
  if (blks.empty()) return;
  auto fmb = blks.front();
  auto r = fmb->rebuildState();
  {
    std::unique_lock bl(fmb->mu);
    if (fmb->msgs == 0) (void)removeMsgBlock(fmb);
  }
  selectNextFirst();
  rebuildStateLocked(std::move(r.ld));
}

Result<uint64_t> FileStore::purge(uint64_t fseq, bool /*noMarkers*/) {
  std::unique_lock lk(mu);
  if (closed) return Fail(ErrStoreClosed);
  const uint64_t purged = state.Msgs, freed = state.Bytes;

  // Pending bytes reach their files before the directory moves: a purge that fails on the way
  // leaves every record where it was. The blocks are closed under their locks first, so that no
  // rewrite queued before (a recompression) puts an old block into the new tree.
  auto reopen = [&] {
    for (auto& mb : blks) {
      std::unique_lock bl(mb->mu);
      mb->closed = false;
    }
  };
  for (auto& mb : blks) {
    std::unique_lock bl(mb->mu);
    (void)mb->dirtyCloseWithRemove(false);
    mb->closed = true;
  }
  // The old tree moves to a name of its own, which carries the last sequence on until the new
  // tree holds its tombstone, and goes in the background after: the removal of an earlier
  // purge's tree may still be at work, and the two never meet.
  const uint64_t lastSeq = std::max(state.LastSeq, fseq > 0 ? fseq - 1 : 0);
  const int64_t lts = timestampNormalized(state.LastTime);
  const std::string dir = fcfg.StoreDir;
  const std::string mdir = msgsDir();
  std::string pdir;
  if (fcfg.hook) fcfg.hook("purge.moving");
  {
    DiosToken tok;
    pdir = purgedTreeName(dir, lastSeq, lts);
    if (::rename(mdir.c_str(), pdir.c_str()) != 0) {
      Error err = ErrnoError("rename", mdir, errno);
      reopen();
      return Fail(err);
    }
    if (::mkdir(mdir.c_str(), 0700) != 0) {
      Error err = ErrnoError("mkdir", mdir, errno);
      (void)::rename(pdir.c_str(), mdir.c_str());
      reopen();
      return Fail(err);
    }
  }
  (void)syncDir(dir);
  purges++;
  if (fcfg.hook) fcfg.hook("purge.moved");

  for (auto& mb : blks) {
    std::unique_lock bl(mb->mu);
    mb->dropResourcesLocked();
    mb->closed = true;
    mb->mfn.clear();
  }
  state.FirstSeq = state.LastSeq + 1;
  state.FirstTime = Time{};
  state.Msgs = 0;
  state.Bytes = 0;
  lmb.reset();
  blks.clear();
  bim.clear();
  psim.Empty();
  tsl = 0;
  untracked = 0;
  dirty++;

  auto nb = newMsgBlockForWrite(true);
  if (!nb) return Fail(nb.error());
  if (state.FirstSeq < fseq) {
    state.FirstSeq = fseq;
    state.LastSeq = fseq - 1;
  }
  auto& mb = *nb;
  {
    std::unique_lock bl(mb->mu);
    mb->firstSeq = state.FirstSeq;
    mb->fileFirst = state.FirstSeq;
    mb->lastSeq = state.LastSeq;
    mb->lastTs = lts;
  }
  // Numbering survives a restart whenever anything was ever numbered.
  Error terr;
  if (state.LastSeq >= 1) terr = writeTombstone(state.LastSeq, lts);
  if (!terr) {
    go([pdir] {
      DiosToken tok;
      std::error_code ec;
      fsys::remove_all(pdir, ec);
    });
  }
  auto cb = scb;
  Notification sdm = subjectDeleteMarkersAfterOperation(lk, "Purge");
  lk.unlock();
  (void)_writeFullState(true);
  if (cb) cb(-static_cast<int64_t>(purged), -static_cast<int64_t>(freed), 0, "");
  if (sdm) sdm();
  if (terr) return Fail(terr);
  return purged;
}

}  // namespace wuzoim::filestore
