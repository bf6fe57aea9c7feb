/*
 * Loads a block's file into memory, indexes its records by sequence, serves reads from that cache
 * and drops it when idle. A read enters at fetchMsg, which calls loadMsgsWithLock if nothing is
 * cached, and cacheLookup then finds the record through slotInfo. Index offsets count from the
 * start of the block: off is where the held buffer begins, and wp is how much of that buffer is
 * already on disk. The methods with Locked in their names, and loadMsgsWithLock, run with mu
 * already held by the caller.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/ttl.h"

namespace wuzoim::filestore {

using platform::error::Fail;

Result<int> msgBlock::openBlock() {
  DiosToken tok;
  int fd = ::open(mfn.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", mfn, errno));
  return fd;
}

// Returns the file's bytes as stored, still encrypted or compressed, and records their number in
// rbytes. A missing file becomes errNoBlkData, which loadMsgsWithLock answers with a rebuild.
Result<Buffer> msgBlock::loadBlock(Buffer buf) {
  int fd = -1;
  bool own = false;
  // The seek only tests whether the open descriptor still works, since pread below takes its own
  // offsets. A descriptor that fails is dropped and the file is opened by name instead.
  if (mfd >= 0) {
    if (::lseek(mfd, 0, SEEK_SET) == 0) {
      fd = mfd;
    } else {
      ::close(mfd);
      mfd = -1;
    }
  }
  if (fd < 0) {
    auto f = openBlock();
    if (!f) {
      if (IsNotExist(f.error())) return Fail(errNoBlkData);
      return Fail(f.error());
    }
    fd = *f;
    own = true;
  }
  struct stat st;
  size_t sz = ::fstat(fd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  // A buffer from the pool that is too small goes back to it, and a fresh one then grows to the
  // exact size.
  if (buf.capacity() == 0) {
    buf = getMsgBlockBuf(static_cast<int64_t>(sz));
    if (buf.capacity() < sz) {
      recycleMsgBlockBuf(std::move(buf));
      buf = Buffer();
    }
  }
  // Every byte kept is read from the file, so the buffer grows without being cleared first.
  buf.resize_and_overwrite(sz, [](char*, size_t len) { return len; });
  size_t done = 0;
  Error err;
  {
    DiosToken tok;
    while (done < sz) {
      ssize_t n = ::pread(fd, buf.data() + done, sz - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = ErrnoError("read", mfn, errno);
        break;
      }
      if (n == 0) {
        err = Error::New(fmt::format("read {}: unexpected end of file", mfn));
        break;
      }
      done += static_cast<size_t>(n);
    }
  }
  // Only a descriptor opened here is closed; mfd stays open for its other users.
  if (own) ::close(fd);
  buf.resize(done);
  if (err) return Fail(err);
  rbytes = done;
  return buf;
}

// A complete cache has one slot for each sequence from its fseq on, live or deleted. With fseq 10,
// firstSeq 12, 5 messages and 3 deletions, that is 5 + 3 + 2 = 10 slots, for sequences 10 to 19.
bool msgBlock::cacheAlreadyLoaded() const {
  if (!cache_ || cache_->off != 0 || cache_->fseq == 0 || cache_->buf.empty()) return false;
  uint64_t want = msgs + static_cast<uint64_t>(dmap.Size()) + (firstSeq.load() - cache_->fseq);
  return cache_->idx.size() == want;
}

Error msgBlock::loadMsgsWithLock() {
  if (fs->prf && (!aek || !bek)) {
    if (Error err = fs->loadEncryptionForMsgBlock(*this)) return err;
  }
  // A load already under way counts as success although the cache may not be there yet, so callers
  // must still check it, as cacheLookup does with errNoCache.
  if (loading) return Error();
  loading = true;
  struct Clear {
    msgBlock* mb;
    ~Clear() { mb->clearLoading(); }
  } clear{this};
  // Flushing and rebuilding both change the state the load depends on, so each is followed by a
  // fresh pass. The bound stops a block that never settles from looping while the lock is held.
  for (int attempt = 0; attempt < 8; attempt++) {
    if (cacheAlreadyLoaded()) return Error();
    llts = nowNanos();
    // Pending bytes exist only in the cache, which is about to be replaced by the file's contents,
    // so they must reach the file first.
    if (!bytesPending().empty()) {
      auto r = flushPendingMsgsLocked();
      if (!r) return r.error();
      if (*r) fs->rebuildStateAsync(std::move(*r));
      continue;
    }
    auto buf = loadBlock(Buffer());
    if (!buf) {
      if (buf.error() == errNoBlkData) {
        auto r = rebuildStateLocked();
        if (r.err && r.ld) fs->rebuildStateAsync(std::move(r.ld));
      }
      return buf.error();
    }
    // With off set to zero the old cache object is freed entirely, which makes indexCacheBuf start
    // a new index instead of appending to the old one.
    clearCacheAndOffset();
    if (Error err = decryptLoaded(*buf)) {
      recycleMsgBlockBuf(std::move(*buf));
      return err;
    }
    auto plain = decompressBlock(std::move(*buf));
    if (!plain) return plain.error();
    bool nonEmpty = !plain->empty();
    Error err = indexCacheBuf(std::move(*plain));
    if (err.ok()) {
      if (nonEmpty) {
        cloads++;
        startCacheExpireTimer();
      }
      return Error();
    }
    // Only a mismatch between records and state is worth a rebuild and another try; other errors
    // would come back the same.
    if (err != errCorruptState) return err;
    auto r = rebuildStateLocked();
    if (r.ld) fs->rebuildStateAsync(std::move(r.ld));
    if (r.err) return r.err;
  }
  return errCorruptState;
}

namespace {
constexpr uint64_t kIndexPrefetch = 1024;
}  // namespace

// Walks the records from start to end and gives each sequence from firstSeq to lastSeq a slot in
// idx. With range 5 to 9 and records 5, 6 and 8, the slots are offset, offset, dbit, offset, dbit,
// and 7 and 9 enter dmap if it began empty. The subject tree and the TTL count are gathered in the
// same pass.
Error msgBlock::indexCacheBuf(Buffer&& buf) {
  uint64_t F = firstSeq.load(), Lq = lastSeq.load();
  // First equal to last plus one is a valid empty block with zero slots; anything beyond that is
  // inconsistent.
  if (F > Lq + 1) return errCorruptState;
  // Decided once before the walk, because the walk itself inserts into dmap. A map that already
  // has entries is trusted as it is and not extended.
  bool fillDmap = dmap.Size() == 0;
  std::vector<uint32_t> idx;
  uint64_t fseq;
  size_t start = 0;
  // Room for every slot, but never more than the bytes could describe.
  uint64_t slots = Lq + 1 - F;
  uint64_t reserve = std::min<uint64_t>(slots, buf.size() / emptyRecordLen + 1);
  if (!cache_) {
    cache_ = std::make_unique<cache>();
    fseq = F;
    idx.reserve(reserve);
  } else {
    fseq = cache_->fseq;
    idx = std::move(cache_->idx);
    if (idx.empty()) idx.reserve(reserve);
    start = cache_->buf.size();
    cache_->buf.append(buf);
    recycleMsgBlockBuf(std::move(buf));
    buf = std::move(cache_->buf);
  }
  bool fillFss = fssNotLoaded();
  if (fillFss) fss = stree::NewSubjectTree<SimpleState>();
  lsts = nowNanos();
  ttls = 0;
  uint64_t count = 0, s = 0, lastS = 0;
  auto all = bytesOf(buf);
  const uint64_t L = buf.size();
  StoreMsg scratch;
  for (uint64_t i = start; i < L;) {
    // Each record's length leads to the next, so the walk waits on every header it reads; the
    // bytes ahead are asked for early, as the block was decoded too long ago to be in cache.
    __builtin_prefetch(all.data() + std::min(i + kIndexPrefetch, L - 1));
    RecordShape r;
    if (L - i < msgHdrSize || !readShape(all.subspan(i), r)) {
      // Put what we had back so that the rebuild that follows starts from a consistent cache.
      cache_->buf = std::move(buf);
      cache_->idx = std::move(idx);
      return errCorruptState;
    }
    uint64_t off = i;
    i += r.rl;
    s = r.seqWord;
    // A tombstone carries the sequence of another record, so it takes no slot and does not move
    // lastS.
    if (s & tbit) continue;
    bool erased = (s & ebit) != 0;
    s &= ~ebit;
    lastS = s;
    if (s < F) continue;
    // Checksums are not verified here, so a damaged sequence word must not make the index
    // grow to it: a record beyond the block's range means the state is off, and the block
    // is rebuilt from its (verified) records.
    if (s > Lq) {
      cache_->buf = std::move(buf);
      cache_->idx = std::move(idx);
      return errCorruptState;
    }
    // The slot at position n stands for sequence F + n. With F 5 and two slots filled, a record
    // for 8 first needs a deleted slot for 7.
    if (idx.size() != s - F) {
      for (uint64_t q = F + idx.size(); q < s; q++) {
        idx.push_back(dbit);
        if (fillDmap) dmap.Insert(q);
      }
    }
    idx.push_back(static_cast<uint32_t>(off));
    cache_->lrl = static_cast<uint32_t>(r.rl);
    if (s != 0 && s < fseq) fseq = s;
    if (erased && fillDmap) dmap.Insert(s);
    if (fillFss && r.slen > 0 && !erased && !dmap.Exists(s)) {
      addToFss(*fss, std::string_view(buf.data() + off + msgHdrSize, r.slen), s);
    }
    if (r.hasHdr) {
      // Passing no hash skips verification here; cacheLookup does that when a record is first
      // read.
      auto m = msgFromBuf(all.subspan(off, r.rl), &scratch, nullptr);
      if (m && !scratch.hdr.empty() && getMessageTTL(scratch.hdr).has_value()) count++;
    }
  }
  // The trailing gap is measured from the last record that is not a tombstone: a tombstone
  // written after the last record must not leave the block's tail without slots.
  if (lastS > 0 && lastS < Lq) {
    for (uint64_t q = lastS + 1; q <= Lq; q++) {
      idx.push_back(dbit);
      if (fillDmap) dmap.Insert(q);
    }
  }
  cache_->buf = std::move(buf);
  cache_->idx = std::move(idx);
  cache_->fseq = fseq;
  // These bytes came from the file, so they count as written; otherwise bytesPending would offer
  // them for writing again.
  cache_->wp += static_cast<int64_t>(L - start);
  ttls = count;
  return Error();
}

// The index stores no lengths, so a record's extent is the distance to the next slot that is not
// deleted, or to the end of the buffer. Offsets 0, dbit, 120 give slot 0 an extent of 120.
// Tombstones in between are included, so this is an upper bound and the record's own length field
// decides.
Result<msgBlock::Slot> msgBlock::slotInfo(int64_t slot) {
  if (!cache_ || slot < 0 || static_cast<size_t>(slot) >= cache_->idx.size()) {
    return Fail(errPartialCache);
  }
  uint32_t bi = cache_->idx[static_cast<size_t>(slot)];
  if (bi == dbit) return Fail(errDeletedMsg);
  Slot out;
  out.ri = bi & ~cbit;
  out.verified = (bi & cbit) != 0;
  uint64_t rl = 0;
  for (size_t k = static_cast<size_t>(slot) + 1; k < cache_->idx.size(); k++) {
    uint32_t v = cache_->idx[k] & ~cbit;
    if (v == dbit) continue;
    rl = v > out.ri ? v - out.ri : 0;
    break;
  }
  if (rl == 0) {
    uint64_t end = static_cast<uint64_t>(cache_->off) + cache_->buf.size();
    rl = end > out.ri ? end - out.ri : 0;
  }
  if (rl < msgHdrSize) return Fail(errBadMsg);
  out.rl = static_cast<uint32_t>(std::min<uint64_t>(rl, UINT32_MAX));
  return out;
}

Result<StoreMsg*> msgBlock::cacheLookup(uint64_t seq, StoreMsg* sm) {
  if (seq < firstSeq.load() || seq > lastSeq.load()) return Fail(ErrStoreMsgNotFound);
  // Tracks a scan in either direction: from 10, a read of 11, 9 or 4 moves the marker, while a
  // jump ahead to 20 leaves it at 10.
  if (llseq == 0 || seq < llseq || seq == llseq + 1 || seq + 1 == llseq) llseq = seq;
  if (dmap.Exists(seq)) {
    llts = nowNanosCoarse();
    return Fail(errDeletedMsg);
  }
  if (!cache_ || cache_->fseq == 0 || cache_->idx.empty() || cache_->buf.empty()) {
    return Fail(errNoCache);
  }
  if (seq < cache_->fseq) return Fail(errPartialCache);
  auto slot = slotInfo(static_cast<int64_t>(seq - cache_->fseq));
  if (!slot) return Fail(slot.error());
  llts = nowNanosCoarse();
  // Slot offsets are relative to the block, so off is subtracted to get a position in the held
  // buffer.
  int64_t li = static_cast<int64_t>(slot->ri) - cache_->off;
  if (li < 0 || static_cast<uint64_t>(li) >= cache_->buf.size()) return Fail(errPartialCache);
  auto rec = bytesOf(cache_->buf).subspan(static_cast<size_t>(li));
  // The checksum is computed on the first read only; cbit, set below after the sequence has
  // matched too, lets later reads skip it.
  auto m = msgFromBuf(rec, sm, slot->verified ? nullptr : &hh);
  if (!m) return m;
  StoreMsg* out = *m;
  if (out->Seq == 0) return Fail(errDeletedMsg);
  if (out->Seq != seq) {
    uint64_t got = out->Seq;
    // Drop the cached bytes so that the next read reloads the block, unless some of them are
    // not on disk yet; a buffer the writing side still holds is left to it.
    if (bytesPending().empty()) {
      // Moving off past the dropped bytes keeps it nonzero, so clearCache empties the cache object
      // but does not free it.
      cache_->off += static_cast<int64_t>(cache_->buf.size());
      if (!cache_->nra) {
        recycleMsgBlockBuf(std::move(cache_->buf));
      }
      cache_->buf = Buffer();
      cache_->wp = 0;
      clearCache();
    }
    return Fail(fmt::format("sequence numbers for cache load did not match, {} vs {}", seq, got));
  }
  if (!slot->verified) cache_->idx[seq - cache_->fseq] = slot->ri | cbit;
  return out;
}

msgBlock::Fetched msgBlock::fetchMsg(uint64_t seq, StoreMsg* sm) {
  std::unique_lock lk(mu);
  Fetched f;
  // Removed after the store's lookup found it: gone, not damaged.
  if (closed) {
    f.err = ErrStoreMsgNotFound;
    return f;
  }
  uint64_t F = firstSeq.load(), Lq = lastSeq.load();
  if (seq < F || seq > Lq) {
    f.err = ErrStoreMsgNotFound;
    return f;
  }
  // Checked before any load, so asking for a deleted sequence costs no disk read.
  if (dmap.Exists(seq)) {
    uint64_t p = llseq;
    if (llseq == 0 || seq < llseq || seq == llseq + 1 || seq + 1 == llseq) llseq = seq;
    // Tells the caller that a scan has just run off one end of the block: the last sequence read
    // right after the one before it, or the first right after the one following it.
    f.expireOk = (seq == Lq && p + 1 == seq) || (seq == F && p == seq + 1);
    f.err = errDeletedMsg;
    return f;
  }
  if (cacheNotLoaded()) {
    if (Error err = loadMsgsWithLock()) {
      f.err = err;
      return f;
    }
  }
  // Must be read before cacheLookup, which may move llseq to seq and so erase the evidence of a
  // scan.
  uint64_t p = llseq;
  auto m = cacheLookup(seq, sm);
  if (!m) {
    f.err = m.error();
    return f;
  }
  f.sm = *m;
  f.expireOk = (seq == Lq && p + 1 == seq) || (seq == F && p == seq + 1);
  return f;
}

void msgBlock::resetCacheExpireTimer(Duration td) {
  // The extra 100 milliseconds put the timer past the idle limit, so a block left untouched
  // expires at the first firing.
  if (td == Duration(0)) td = cexp + std::chrono::milliseconds(100);
  if (ctmr) {
    ctmr->Reset(td);
    return;
  }
  // The timer holds a weak reference, so it neither keeps a removed block alive nor touches one
  // that is gone.
  std::weak_ptr<msgBlock> self = weak_from_this();
  auto expire = [self] {
    if (auto mb = self.lock()) mb->expireCache();
  };
  ctmr = AfterFunc(td, fs ? fs->guarded([expire](FileStore&) { expire(); }) : expire);
}

void msgBlock::expireCache() {
  std::unique_lock lk(mu);
  expireCacheLocked();
}

void msgBlock::expireCacheLocked() {
  if (!cache_ && !fss) {
    if (ctmr) {
      ctmr->Stop();
      ctmr.reset();
    }
    return;
  }
  // Bytes not yet written would be lost with the buffer, so the cache stays and the timer tries
  // again later.
  if (cache_ && static_cast<int64_t>(cache_->buf.size()) > cache_->wp) {
    resetCacheExpireTimer(cexp);
    return;
  }
  int64_t e = nowNanos() - std::max(llts, lwts);
  if (e <= cexp.count()) {
    // Waits only for the rest of the idle period: with a limit of 10 seconds and 4 idle, the next
    // check is in 6. The minimum of 1 matters because zero would select the default delay.
    resetCacheExpireTimer(Duration(std::max<int64_t>(cexp.count() - e, 1)));
    return;
  }
  if (cache_) {
    cache_->off += static_cast<int64_t>(cache_->buf.size());
    if (!cache_->nra) recycleMsgBlockBuf(std::move(cache_->buf));
    cache_->buf = Buffer();
    cache_->wp = 0;
  }
  clearCache();
}

void msgBlock::clearCache() {
  settleFlightLocked();
  if (ctmr) {
    // The per-subject state outlives the records: it goes after fexp without any activity.
    int64_t t = sinceLastActivity().count();
    if (fss && t <= fexp.count()) {
      resetCacheExpireTimer(Duration(std::max<int64_t>(fexp.count() - t, 1)));
    } else {
      fss.reset();
      ctmr->Stop();
      ctmr.reset();
    }
  }
  if (!cache_) return;
  Buffer b = std::move(cache_->buf);
  bool keep = cache_->nra;
  // A nonzero off must survive the release, as it records where in the block the next buffered
  // byte belongs.
  if (cache_->off == 0) {
    cache_.reset();
  } else {
    cache_->buf = Buffer();
    cache_->idx = std::vector<uint32_t>();
    cache_->wp = 0;
  }
  if (!keep) recycleMsgBlockBuf(std::move(b));
}

void msgBlock::clearCacheAndOffset() {
  settleFlightLocked();
  llseq = 0;
  if (cache_) {
    cache_->off = 0;
    cache_->wp = 0;
  }
  clearCache();
}

void msgBlock::tryForceExpireCacheLocked() {
  int64_t saved = llts;
  // Zeroing the last load time ignores recent reads, but a recent write or pending bytes still
  // prevent expiry.
  llts = 0;
  expireCacheLocked();
  llts = saved;
}

void msgBlock::tryForceExpireCache() {
  std::unique_lock lk(mu);
  tryForceExpireCacheLocked();
}

// The view points into the cache buffer and is valid only until that buffer changes. With 900
// bytes held and wp at 600, it covers the last 300; without an open mfd it is empty.
std::span<const uint8_t> msgBlock::bytesPending() const {
  if (mfd < 0 || !cache_ || static_cast<int64_t>(cache_->buf.size()) <= cache_->wp) return {};
  return bytesOf(cache_->buf).subspan(static_cast<size_t>(cache_->wp));
}

Error msgBlock::closeFDsLocked() {
  settleFlightLocked();
  if (!bytesPending().empty()) return errPendingData;
  if (mfd >= 0) {
    ::close(mfd);
    mfd = -1;
  }
  return Error();
}

Error msgBlock::closeFDs() {
  std::unique_lock lk(mu);
  return closeFDsLocked();
}

void msgBlock::dirtyClose() {
  std::unique_lock lk(mu);
  dirtyCloseWithRemove(false);
}

Error msgBlock::ensureRawBytesLoaded() {
  if (rbytes != 0) return Error();
  auto fd = openBlock();
  if (!fd) return fd.error();
  struct stat st;
  Error err;
  if (::fstat(*fd, &st) == 0) {
    rbytes = static_cast<uint64_t>(st.st_size);
  } else {
    err = ErrnoError("stat", mfn, errno);
  }
  ::close(*fd);
  return err;
}

uint32_t msgBlock::getIndex() {
  std::shared_lock lk(mu);
  return index;
}

}  // namespace wuzoim::filestore
