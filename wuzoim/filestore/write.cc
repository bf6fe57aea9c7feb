#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/sched/scheduler.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

using platform::error::Fail;

namespace {
constexpr size_t maxBufReuse = 2 * 1024 * 1024;
}  // namespace

Error msgBlock::writeMsgRecord(uint64_t rl, uint64_t seq, std::string_view subj,
                               std::span<const uint8_t> hdr, int64_t ts,
                               std::span<const uint8_t> msg, bool flush) {
  std::unique_lock lk(mu);
  if (mfd < 0) {
    if (Error err = enableForWriting(fs->fip)) return err;
  }
  if (!cache_) setupWriteCache(Buffer());
  if (!subj.empty() && !noTrack) {
    if (Error err = ensurePerSubjectInfoLoaded()) return err;
    lsts = nowNanos();
    if (fss) addToFss(*fss, subj, seq);
  }
  uint64_t off = cache_->buf.size() + static_cast<uint64_t>(cache_->off);
  uint8_t h[msgHdrSize];
  uint32_t lw = static_cast<uint32_t>(rl);
  if (!hdr.empty()) lw |= hbit;
  put32(h, lw);
  put64(h + 4, seq);
  put64(h + 12, static_cast<uint64_t>(ts));
  put16(h + 20, static_cast<uint16_t>(subj.size()));
  Buffer& b = cache_->buf;
  b.append(reinterpret_cast<const char*>(h), msgHdrSize);
  b.append(subj);
  if (!hdr.empty()) {
    uint8_t hl[4];
    put32(hl, static_cast<uint32_t>(hdr.size()));
    b.append(reinterpret_cast<const char*>(hl), 4);
    b.append(reinterpret_cast<const char*>(hdr.data()), hdr.size());
  }
  b.append(reinterpret_cast<const char*>(msg.data()), msg.size());
  hh.Reset();
  hh.Write(std::span(h + 4, 16));
  hh.Write(bytesOf(subj));
  hh.Write(hdr);
  hh.Write(msg);
  lchk = hh.Sum();
  b.append(reinterpret_cast<const char*>(lchk.data()), 8);
  cache_->lrl = static_cast<uint32_t>(rl);
  lwts = ts;
  if ((seq & tbit) == 0) {
    uint64_t s = seq & ~ebit;
    if (firstSeq.load() == 0 || (firstTs == 0 && s >= firstSeq.load())) {
      firstSeq = s;
      firstTs = ts;
    }
    lastSeq = s;
    lastTs = ts;
    rbytes += rl;
    if ((seq & ebit) == 0) {
      bytes += rl;
      msgs++;
    }
    if (cache_->fseq == 0) cache_->fseq = s;
    cache_->idx.push_back(static_cast<uint32_t>(off) | cbit);
  } else {
    rbytes += rl;
    // A block without messages accounts for its largest tombstone, as its rebuild does.
    const uint64_t s = seq & ~(tbit | ebit);
    if (msgs == 0 && s > lastSeq.load()) {
      lastSeq = s;
      lastTs = ts;
      firstSeq = s + 1;
      firstTs = 0;
    }
  }
  if (flush || werr) {
    auto r = flushPendingMsgsLocked();
    if (r && *r) fs->rebuildStateAsync(std::move(*r));
    // In asynchronous mode the record stays pending and is written by a later flush.
    if (!r && (flush || fs->fip)) return r.error();
  }
  if (!flush) kickFlusher();
  return Error();
}

Error msgBlock::writeTombstone(uint64_t seq, int64_t ts, bool flush) {
  return writeMsgRecord(emptyRecordLen, seq | tbit, "", {}, ts, {}, flush);
}

uint64_t msgBlock::blkSize() {
  std::shared_lock lk(mu);
  return rbytes;
}

Error msgBlock::enableForWriting(bool /*fip*/) {
  if (mfd >= 0) return Error();
  DiosToken tok;
  int fd = ::open(mfn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error cause = ErrnoError("open", mfn, errno);
    return Error::WithCause(
        fmt::format("error opening msg block file [\"{}\"]: {}", mfn, cause.Text()), cause);
  }
  mfd = fd;
  if (!fs->fip) spinUpFlushLoop();
  return Error();
}

void msgBlock::setupWriteCache(Buffer buf) {
  if (cache_) return;
  cache_ = std::make_unique<cache>();
  buf.clear();
  cache_->buf = std::move(buf);
  struct stat st;
  if (mfd >= 0 && ::fstat(mfd, &st) == 0) {
    cache_->off = st.st_size;
  } else if (::stat(mfn.c_str(), &st) == 0) {
    cache_->off = st.st_size;
  }
  llts = nowNanos();
  startCacheExpireTimer();
}

std::optional<Buffer> msgBlock::tryExpireWriteCache() {
  if (!cache_) return std::nullopt;
  bool pending = static_cast<int64_t>(cache_->buf.size()) > cache_->wp;
  if (llts == 0 && !pending) {
    // Never read: nobody needs these bytes in memory, and the new block can reuse the buffer.
    Buffer old = std::move(cache_->buf);
    cache_->off += static_cast<int64_t>(old.size());
    cache_->buf = Buffer();
    cache_->wp = 0;
    cache_->nra = true;
    clearCache();
    lwts = 0;
    old.clear();
    return old;
  }
  int64_t savedLwts = lwts;
  bool savedNra = cache_->nra;
  lwts = 0;
  cache_->nra = true;
  expireCacheLocked();
  lwts = savedLwts;
  if (cache_) cache_->nra = savedNra;
  return std::nullopt;
}

namespace {
// Encrypted flushes take their buffer from the block buffer pools up to this size.
constexpr size_t encryptedBufPoolMax = 8 * 1024 * 1024;

void recycleSealed(Buffer& s) {
  if (s.capacity() > 0 && s.capacity() <= encryptedBufPoolMax) recycleMsgBlockBuf(std::move(s));
}
}  // namespace

Result<std::optional<msgBlock::Outgoing>> msgBlock::takePendingLocked() {
  if (!cache_ || mfd < 0) return std::optional<Outgoing>();
  auto pending = bytesPending();
  if (pending.empty()) return std::optional<Outgoing>();
  if (fs->prf && !bek) {
    if (Error err = fs->loadEncryptionForMsgBlock(*this)) return Fail(err);
    if (!cache_ || mfd < 0) return std::optional<Outgoing>();
    pending = bytesPending();
  }
  Outgoing out;
  out.woff = cache_->off + cache_->wp;
  out.data = pending;
  if (bek) {
    // The cache keeps plain bytes; the file gets them encrypted from a separate buffer.
    if (pending.size() <= encryptedBufPoolMax) {
      out.sealed = getMsgBlockBuf(static_cast<int64_t>(pending.size()));
    }
    out.sealed.assign(reinterpret_cast<const char*>(pending.data()), pending.size());
    // The key stream runs with the file: a retried or partial flush starts where the file ends.
    if (bek->Position() != static_cast<uint64_t>(out.woff)) {
      if (Error err = bek->Seek(static_cast<uint64_t>(out.woff))) {
        recycleSealed(out.sealed);
        return Fail(err);
      }
    }
    bek->XorKeyStream(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.sealed.data()), out.sealed.size()));
    out.own = true;
  }
  return std::optional<Outgoing>(std::move(out));
}

namespace {
// Writes data at off until all of it is written or a write fails; returns what was written.
std::pair<size_t, Error> writeAll(int fd, const std::string& name, std::span<const uint8_t> data,
                                  int64_t off) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n;
    do {
      n = ::pwrite(fd, data.data() + written, data.size() - written,
                   static_cast<off_t>(off + static_cast<int64_t>(written)));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {written, ErrnoError("write", name, errno)};
    if (n == 0) return {written, Error::New(fmt::format("write {}: short write", name))};
    written += static_cast<size_t>(n);
  }
  return {written, Error()};
}
}  // namespace

Result<std::optional<LostStreamData>> msgBlock::flushPendingMsgsLocked() {
  settleFlightLocked();
  auto out = takePendingLocked();
  if (!out) return Fail(out.error());
  if (!*out) return std::optional<LostStreamData>();
  Outgoing& o = **out;
  const size_t size = o.bytes().size();
  std::pair<size_t, Error> w;
  {
    DiosToken tok;
    w = writeAll(mfd, mfn, o.bytes(), o.woff);
  }
  recycleSealed(o.sealed);
  return finishWriteLocked(o.woff, size, w.first, std::move(w.second));
}

Error msgBlock::flushPendingMsgs() {
  std::optional<LostStreamData> lost;
  Error err;
  std::unique_lock lk(mu);
  if (fs->fip) {
    auto r = flushPendingMsgsLocked();
    if (!r) return r.error();
    lost = std::move(*r);
  } else {
    // Asynchronous mode writes outside mu, so appends to the block never wait for the disk.
    settleFlightLocked();
    auto out = takePendingLocked();
    if (!out) return out.error();
    if (!*out) return Error();
    Outgoing& o = **out;
    if (!o.own) {
      o.sealed = getMsgBlockBuf(static_cast<int64_t>(o.data.size()));
      o.sealed.assign(reinterpret_cast<const char*>(o.data.data()), o.data.size());
      o.own = true;
    }
    const size_t size = o.sealed.size();
    const uint64_t id = ++flights;
    flight = Flight{id, o.woff, size, 0, Error(), false};
    const int fd = mfd;
    const std::string name = mfn;
    lk.unlock();
    if (fs->fcfg.hook) fs->fcfg.hook("flush.write");
    // No disk token here: a caller that waits for this write under mu may hold one.
    auto w = writeAll(fd, name, o.bytes(), o.woff);
    recycleSealed(o.sealed);
    {
      std::lock_guard g(fmu);
      flight->written = w.first;
      flight->err = w.second;
      flight->done = true;
    }
    fcv.notify_all();
    lk.lock();
    if (flight && flight->id == id) {
      Flight f = std::move(*flight);
      flight.reset();
      auto r = finishWriteLocked(f.woff, f.size, f.written, std::move(f.err));
      if (!r) return r.error();
      lost = std::move(*r);
    } else {
      // Settled by a step that needed the write finished.
      err = w.second;
    }
  }
  lk.unlock();
  if (lost) fs->rebuildState(std::move(lost));
  return err;
}

Result<std::optional<LostStreamData>> msgBlock::finishWriteLocked(int64_t woff, size_t size,
                                                                  size_t written, Error err) {
  if (err || written < size) {
    if (!err) err = Error::New(fmt::format("write {}: short write", mfn));
    werr = err;
    if (!cache_) return Fail(err);
    // The key stream follows the file, which ends after what was written.
    if (bek) (void)bek->Seek(static_cast<uint64_t>(woff) + written);
    if (!fs->fip) {
      // Asynchronous appends were reported as stored: their bytes stay pending and are tried
      // again, and werr makes the next append flush at once.
      cache_->wp += static_cast<int64_t>(written);
      return Fail(err);
    }
    dropResourcesLocked();
    auto r = rebuildStateLocked();
    if (r.ld) fs->rebuildStateAsync(std::move(r.ld));
    return Fail(err);
  }
  werr = Error();
  if (syncAlways) {
    ::fsync(mfd);
  } else {
    needSync = true;
  }
  if (!cache_) return std::optional<LostStreamData>();
  int64_t now = nowNanos();
  const int64_t end = woff + static_cast<int64_t>(written);
  if (now - llts <= cexp.count() || llts > now) {
    cache_->wp += static_cast<int64_t>(written);
  } else if (end != cache_->off + static_cast<int64_t>(cache_->buf.size())) {
    // Appends made while the flush task wrote stay pending; only the written records leave
    // the buffer, which so keeps its size instead of growing with the block.
    auto& idx = cache_->idx;
    size_t k = 0;
    while (k < idx.size() && (idx[k] == dbit || static_cast<int64_t>(idx[k] & ~cbit) < end)) k++;
    if (k == idx.size()) {
      idx.clear();
      cache_->fseq = 0;
    } else {
      idx.erase(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
      cache_->fseq += k;
    }
    cache_->buf.erase(0, static_cast<size_t>(end - cache_->off));
    cache_->off = end;
    cache_->wp = 0;
  } else {
    if (cache_->buf.capacity() <= maxBufReuse) {
      cache_->buf.clear();
    } else {
      recycleMsgBlockBuf(std::move(cache_->buf));
      cache_->buf = Buffer();
    }
    cache_->off = end;
    cache_->wp = 0;
    cache_->fseq = 0;
    cache_->idx.clear();
  }
  return std::optional<LostStreamData>();
}

void msgBlock::settleFlightLocked() {
  if (!flight) return;
  Flight f;
  {
    std::unique_lock lk(fmu);
    fcv.wait(lk, [&] { return flight->done; });
    f = std::move(*flight);
  }
  flight.reset();
  auto r = finishWriteLocked(f.woff, f.size, f.written, std::move(f.err));
  if (r && *r) fs->rebuildStateAsync(std::move(*r));
}

void msgBlock::dropResourcesLocked() {
  settleFlightLocked();
  if (ctmr) {
    ctmr->Stop();
    ctmr.reset();
  }
  clearCacheAndOffset();
  if (ftmr) {
    ftmr->Stop();
    ftmr.reset();
  }
  flusher = false;
  fkick = false;
  if (mfd >= 0) {
    ::close(mfd);
    mfd = -1;
  }
}

Error msgBlock::dirtyCloseWithRemove(bool remove) {
  if (!remove && !bytesPending().empty()) {
    // Bytes not yet written are written first; when they cannot be, the block keeps its file
    // and cache so that nothing reported as stored is dropped.
    auto r = flushPendingMsgsLocked();
    if (!r) return r.error();
    if (*r) fs->rebuildStateAsync(std::move(*r));
  }
  dropResourcesLocked();
  if (remove) {
    // Readers that found this block before it went answer "no message found".
    closed = true;
    fss.reset();
    if (!mfn.empty()) {
      DiosToken tok;
      if (::unlink(mfn.c_str()) != 0 && (errno == EPERM || errno == EACCES)) {
        return ErrnoError("remove", mfn, errno);
      }
      mfn.clear();
    }
    if (!kfn.empty()) {
      DiosToken tok;
      if (::unlink(kfn.c_str()) != 0 && (errno == EPERM || errno == EACCES)) {
        return ErrnoError("remove", kfn, errno);
      }
    }
  }
  return Error();
}

Error msgBlock::sync() {
  std::unique_lock lk(mu);
  if (!needSync || mfd < 0) return Error();
  DiosToken tok;
  if (::fsync(mfd) != 0) return ErrnoError("sync", mfn, errno);
  needSync = false;
  return Error();
}

void msgBlock::selectNextFirst() {
  uint64_t seq = firstSeq.load() + 1;
  uint64_t last = lastSeq.load();
  for (; seq <= last; seq++) {
    if (!dmap.Exists(seq)) break;
    dmap.Delete(seq);
  }
  firstSeq = seq;
  firstTs = 0;
  if (seq <= last) {
    StoreMsg sm;
    auto m = cacheLookup(seq, &sm);
    if (!m && cacheNotLoaded() && loadMsgsWithLock().ok()) m = cacheLookup(seq, &sm);
    if (m) firstTs = sm.ts;
  }
}

Result<uint64_t> FileStore::writeMsgRecord(uint64_t seq, int64_t ts, std::string_view subj,
                                           std::span<const uint8_t> hdr,
                                           std::span<const uint8_t> msg) {
  uint64_t rl = fileStoreMsgSize(subj, hdr, msg);
  // Readers refuse records beyond 32 MiB and subjects beyond 16 bits, so none is written.
  if (rl & hbit || rl > rlBadThresh || subj.size() > 0xffff) return Fail(ErrMsgTooLarge);
  dirty++;
  if (!lmb || (lmb->msgs > 0 && fcfg.BlockSize < lmb->blkSize() + rl)) {
    auto old = lmb;
    auto nb = newMsgBlockForWrite();
    if (!nb) return Fail(nb.error());
    // Only once the new block exists: appends never go to a block being compressed.
    if (old && fcfg.Compression != NoCompression) startRecompress(old);
  }
  if (Error err = lmb->writeMsgRecord(rl, seq, subj, hdr, ts, msg, fip)) return Fail(err);
  return rl;
}

Error FileStore::writeTombstone(uint64_t seq, int64_t ts, bool flush) {
  if (!lmb || fcfg.BlockSize < lmb->blkSize() + emptyRecordLen) {
    auto old = lmb;
    auto nb = newMsgBlockForWrite();
    if (!nb) return nb.error();
    if (old && fcfg.Compression != NoCompression) startRecompress(old);
    // The block that accounts for the last sequence is finished now, and may be compacted
    // down to nothing once the record goes: unless the record is still there, the new block
    // accounts for it. (A tombstone for a record still there would remove it at the opening.)
    if (state.LastSeq > seq && !isLive(state.LastSeq)) {
      Error err = lmb->writeTombstone(state.LastSeq, timestampNormalized(state.LastTime), false);
      if (err) return err;
    }
  }
  return lmb->writeTombstone(seq, ts, flush);
}

void FileStore::startRecompress(const std::shared_ptr<msgBlock>& mb) {
  StoreCompression alg = fcfg.Compression;
  std::weak_ptr<msgBlock> weak = mb;
  // Inside the store's gate: the rewrite reaches the store's keys and folders.
  goWith([weak, alg](FileStore&) {
    auto blk = weak.lock();
    if (!blk) return;
    std::unique_lock lk(blk->mu);
    if (blk->closed) return;
    // Only a block whose bytes are all in its file, with no handle left open on it, is
    // rewritten: the rename would leave both behind on the old file.
    if (!blk->bytesPending().empty()) {
      auto r = blk->flushPendingMsgsLocked();
      if (!r || !blk->bytesPending().empty()) return;
    }
    if (blk->closeFDsLocked()) return;
    if (blk->ftmr) {
      blk->ftmr->Stop();
      blk->ftmr.reset();
      blk->flusher = false;
    }
    (void)recompressOnDiskIfNeeded(*blk, alg);
  });
}

Result<std::shared_ptr<msgBlock>> FileStore::newMsgBlockForWrite(bool truncate) {
  uint32_t index = lmb ? lmb->index + 1 : 1;
  std::optional<Buffer> reuse;
  if (lmb) {
    // What the old block still holds goes to its file first: the files then always hold a
    // prefix of what was appended, whatever the moment they are cut off.
    std::unique_lock lk(lmb->mu);
    auto r = lmb->flushPendingMsgsLocked();
    if (r && *r) rebuildStateAsync(std::move(*r));
    if (fip) {
      (void)lmb->closeFDsLocked();
      if (lmb->cache_) reuse = lmb->tryExpireWriteCache();
    }
  }
  if (!fip) {
    // The old buffer still holds pending bytes. A pooled one of the block's size never grows,
    // however far the flush task falls behind.
    reuse = getMsgBlockBuf(static_cast<int64_t>(fcfg.BlockSize));
  }
  auto mb = initMsgBlock(index);
  {
    std::unique_lock lk(mb->mu);
    mb->setupWriteCache(reuse ? std::move(*reuse) : Buffer());
    mb->fss = stree::NewSubjectTree<SimpleState>();
    mb->llts = 0;
    mb->lwts = nowNanos();
    mb->firstSeq = state.LastSeq + 1;
    mb->lastSeq = state.LastSeq;
    mb->fileFirst = state.LastSeq + 1;
    DiosToken tok;
    int fd = ::open(mb->mfn.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
    if (fd < 0) {
      int e = errno;
      Error cause = ErrnoError("open", mb->mfn, e);
      if (e == EACCES || e == EPERM) return Fail(cause);
      mb->dirtyCloseWithRemove(true);
      return Fail(Error::WithCause("Error creating msg block file: " + cause.Text(), cause));
    }
    mb->mfd = fd;
    if (prf) {
      if (Error err = genEncryptionKeysForBlock(*mb)) {
        mb->dirtyCloseWithRemove(false);
        return Fail(err);
      }
    }
    if (!fip) mb->spinUpFlushLoop();
  }
  addMsgBlock(mb);
  return mb;
}

void FileStore::removeMsgBlockFromList(const std::shared_ptr<msgBlock>& mb) {
  for (auto it = blks.begin(); it != blks.end(); ++it) {
    if (*it == mb) {
      blks.erase(it);
      dirty++;
      break;
    }
  }
  bim.erase(mb->index);
}

Error FileStore::removeMsgBlock(const std::shared_ptr<msgBlock>& mb) {
  // Store lock and block lock held by the caller. What the block's file vouches for moves to
  // the last block before the file goes, so that no moment of a crash loses it: the last
  // sequence when it is the last block, and the tombstones for records that other blocks' files
  // still hold. A block whose file cannot be read or deleted stays in the store: dropping it
  // would bring records back at the next opening.
  auto carry = tombstonesStillNeeded(*mb);
  if (!carry) return carry.error();
  const bool wasLast = mb == lmb;
  const uint64_t lseq = mb->lastSeq.load();
  // Its last record went with the rest, and it was the store's last sequence.
  const bool holdsLast = wasLast || lseq >= state.LastSeq;
  if (holdsLast || !carry->empty()) {
    const int64_t lts = mb->lastTs;
    mb->mu.unlock();
    // A block without records of its own (an empty last file a crash left, a block of
    // tombstones) takes its last sequence from the blocks before it. When that record is still
    // live there, its own file keeps the numbering, and a tombstone for it would remove it at
    // the next opening that reads the files.
    const bool carryLast = holdsLast && !isLive(lseq);
    Error err;
    if (wasLast) {
      auto nb = newMsgBlockForWrite();
      if (!nb) {
        err = nb.error();
      } else if (carryLast) {
        err = lmb->writeTombstone(lseq, lts, carry->empty());
      }
    } else if (carryLast) {
      err = writeTombstone(lseq, lts, carry->empty());
    }
    for (size_t i = 0; i < carry->size() && !err; i++) {
      err = writeTombstone((*carry)[i].seq, (*carry)[i].ts, i + 1 == carry->size());
    }
    mb->mu.lock();
    if (err) return err;
  }
  if (Error err = mb->dirtyCloseWithRemove(true)) return err;
  removeMsgBlockFromList(mb);
  return Error();
}

void FileStore::selectNextFirst() {
  // The first block that holds a message: blocks of tombstones only hold none.
  state.FirstSeq = state.LastSeq + 1;
  state.FirstTime = Time{};
  for (auto& mb : blks) {
    std::shared_lock lk(mb->mu);
    if (mb->msgs == 0) continue;
    state.FirstSeq = mb->firstSeq.load();
    state.FirstTime = Time{} + std::chrono::nanoseconds(mb->firstTs);
    break;
  }
  firstMoved = true;
}

}  // namespace wuzoim::filestore
