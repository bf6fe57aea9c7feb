/*
 * Keeps a store within its count, byte, per-subject and age limits, and runs the pass that
 * compacts and syncs its blocks. The two total limits delete from the front until the totals fit,
 * while the per-subject one picks subjects from the index and removes their messages block by
 * block. The age check rests on one timer, ageChk, which calls expireMsgs. Where the store's lock
 * and a block's are taken together, the store's comes first.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

namespace {
constexpr auto closeFDsIdle = std::chrono::seconds(30);
constexpr auto minAgeChk = std::chrono::milliseconds(250);
}  // namespace

void FileStore::enforceMsgLimit(std::unique_lock<std::shared_mutex>& lk) {
  const StreamConfig& c = cfg.cfg;
  if (c.Discard != DiscardOld || c.MaxMsgs <= 0) return;
  while (state.Msgs > static_cast<uint64_t>(c.MaxMsgs)) {
    auto r = deleteFirstMsg(lk);
    // A delete that fails or removes nothing leaves the count as it was, so going on would loop
    // forever.
    if (!r || !*r) {
      rebuildFirst();
      return;
    }
  }
}

void FileStore::enforceBytesLimit(std::unique_lock<std::shared_mutex>& lk) {
  const StreamConfig& c = cfg.cfg;
  if (c.Discard != DiscardOld || c.MaxBytes <= 0) return;
  // Whole messages go, so the total may end well below the limit: with a limit of 1000 and 1050
  // bytes held, dropping a first message of 200 leaves 850.
  while (state.Bytes > static_cast<uint64_t>(c.MaxBytes)) {
    auto r = deleteFirstMsg(lk);
    if (!r || !*r) {
      rebuildFirst();
      return;
    }
  }
}

void FileStore::enforceMsgPerSubjectLimit(std::unique_lock<std::shared_mutex>& lk,
                                          bool fireCallback) {
  // The callback is taken out for the length of the call when removals are to stay silent; the
  // guard below puts it back on every way out.
  auto saved = scb;
  if (!fireCallback) scb = nullptr;
  struct Restore {
    FileStore* fs;
    bool fire;
    decltype(saved)& cb;
    ~Restore() {
      if (!fire) fs->scb = cb;
    }
  } restore{this, fireCallback, saved};

  const uint64_t maxMsgsPer = static_cast<uint64_t>(cfg.cfg.MaxMsgsPer);
  uint64_t numMsgs = 0;
  std::vector<std::string> over;
  auto collect = [&] {
    numMsgs = 0;
    over.clear();
    psim.IterFast([&](std::string_view subj, psi& p) {
      numMsgs += p.total;
      if (p.total > maxMsgsPer) over.emplace_back(subj);
      return true;
    });
  };
  collect();
  // Messages the index does not cover are counted in untracked, so subjects of 4, 2 and 1 messages
  // with 1 untracked must match a total of 8.
  if (numMsgs + untracked != state.Msgs) {
    // The index drifted from the totals: it is built again from the blocks.
    psim.Empty();
    tsl = 0;
    untracked = 0;
    for (auto& mb : blks) {
      auto r = mb->rebuildState();
      if (r.err && r.ld) addLostData(std::move(r.ld));
      populateGlobalPerSubjectInfo(*mb);
    }
    rebuildStateLocked(std::nullopt);
    collect();
  }

  std::set<std::shared_ptr<msgBlock>> touched;
  for (const auto& subj : over) {
    psi* p = psim.Find(subj);
    if (!p) continue;
    uint64_t total = p->total;
    // Copied out so that no pointer into the index is held while messages are being removed.
    const uint32_t fblk = p->fblk, lblk = p->lblk;
    for (uint32_t i = fblk; i <= lblk && total > maxMsgsPer; i++) {
      auto it = bim.find(i);
      if (it == bim.end()) {
        // Stepping past the highest index would wrap to 0, and the loop would start over.
        if (i == UINT32_MAX) break;
        continue;
      }
      auto mb = it->second;
      uint64_t first = 0, last = 0;
      bool has = false;
      {
        std::unique_lock bl(mb->mu);
        (void)mb->ensurePerSubjectInfoLoaded();
        if (SimpleState* ss = mb->fss ? mb->fss->Find(subj) : nullptr) {
          // First and Last may be stale after earlier removals; they bound the scan below, so they
          // are brought up to date before use.
          if (ss->firstNeedsUpdate || ss->lastNeedsUpdate) mb->recalculateForSubj(subj, *ss);
          first = ss->First;
          last = ss->Last;
          has = true;
        }
      }
      if (!has) continue;
      for (uint64_t seq = first; seq <= last && total > maxMsgsPer; seq++) {
        auto m = mb->firstMatching(subj, false, seq, nullptr);
        if (m.err || !m.sm) continue;
        std::unique_ptr<StoreMsg> own(m.sm);
        uint64_t found = own->Seq;
        auto r = removeMsgViaLimits(lk, found);
        if (r && *r) {
          touched.insert(mb);
          total--;
        }
        // Jumps to the message found, and the loop's step goes past it: after a hit at 40, the
        // next search starts at 41. Only a successful removal lowers total, so a message that
        // could not be removed is passed over and a later one may go instead.
        seq = found;
      }
      if (i == UINT32_MAX) break;
    }
  }
  for (auto& mb : touched) {
    std::unique_lock bl(mb->mu);
    if (mb->msgs == 0) continue;
    int64_t saved = mb->llts;
    // The zero is only for the expireCacheLocked call; the block gets its real value back right
    // after.
    mb->llts = 0;
    mb->expireCacheLocked();
    mb->llts = saved;
  }
}

void FileStore::startAgeChk() {
  if (ageChk) return;
  if (cfg.cfg.MaxAge.count() == 0 && !ttls) return;
  ageFireIn = cfg.cfg.MaxAge;
  ageChk = AfterFunc(cfg.cfg.MaxAge, guarded([](FileStore& fs) { fs.expireMsgs(); }));
}

// Picks the shortest of MaxAge, the time to the next TTL expiry and a positive delta. With MaxAge
// at 1 hour, a TTL due in 10 seconds and a delta of 2 seconds, the timer is set to 2 seconds.
// Without MaxAge and without a pending TTL the timer is cancelled, whatever delta says.
void FileStore::resetAgeChk(int64_t delta) {
  int64_t next = HashWheel::kNone;
  if (ttls) next = ttls->GetNextExpiration(HashWheel::kNone);
  int64_t fireIn = cfg.cfg.MaxAge.count();
  if (fireIn <= 0 || next != HashWheel::kNone) {
    if (next == HashWheel::kNone) {
      cancelAgeChk();
      return;
    }
    int64_t until = next - now();
    if (fireIn == 0 || until < fireIn) fireIn = until;
  }
  if (delta > 0 && (fireIn == 0 || delta < fireIn)) fireIn = delta;
  // An expiry already past gives a negative wait; the floor turns it into 250 ms and also keeps
  // checks from following each other too closely.
  fireIn = std::max<int64_t>(fireIn, Duration(minAgeChk).count());
  ageFireIn = Duration(fireIn);
  if (ageChk) {
    ageChk->Reset(ageFireIn);
    return;
  }
  ageChk = AfterFunc(ageFireIn, guarded([](FileStore& fs) { fs.expireMsgs(); }));
}

void FileStore::cancelAgeChk() {
  if (ageChk) {
    ageChk->Stop();
    ageChk.reset();
  }
}

void FileStore::syncBlocks() {
  std::vector<std::shared_ptr<msgBlock>> copy;
  std::shared_ptr<msgBlock> last;
  uint64_t fseq;
  bool moved;
  {
    std::unique_lock lk(mu);
    if (closed || sips > 0) return;
    copy = blks;
    last = lmb;
    // Compaction keeps the tombstones of records that some block file may still hold.
    fseq = lowestFileSequence();
    moved = firstMoved;
    // Taken and cleared under the lock, so a move noted after this point is left for the next
    // pass.
    firstMoved = false;
  }
  bool markDirty = false;
  for (auto& mb : copy) {
    bool needsCompact = false, needSync = false;
    {
      std::unique_lock bl(mb->mu);
      if (mb->closed) continue;
      if (mb->mfd >= 0 && mb->sinceLastWriteActivity() > closeFDsIdle) {
        // Pending bytes are written before the handle goes (and it stays when they cannot be).
        (void)mb->dirtyCloseWithRemove(false);
      }
      if (moved && mb->noCompact) mb->noCompact = false;
      // Worth rewriting only when less than half of the raw bytes are live: 40 of 100 qualifies,
      // 50 does not. The last block is left out.
      needsCompact = mb != last && mb->ensureRawBytesLoaded().ok() && 2 * mb->bytes < mb->rbytes &&
                     !mb->noCompact;
      markDirty |= needsCompact;
      needSync = mb->needSync;
      if (needSync) (void)mb->flushPendingMsgsLocked();
    }
    if (needsCompact) {
      uint64_t rb;
      {
        std::shared_lock lk(mu);
        std::unique_lock bl(mb->mu);
        if (mb->closed) continue;
        mb->compactWithFloor(fseq);
        rb = mb->rbytes;
      }
      if (rb == 0) {
        // The shared lock cannot be upgraded, so both locks were dropped and are taken again. The
        // block may have changed in between, hence the second look at closed and msgs.
        std::unique_lock lk(mu);
        std::unique_lock bl(mb->mu);
        if (!mb->closed && mb->msgs == 0) (void)removeMsgBlock(mb);
        needSync = false;
      }
    }
    if (needSync) {
      std::unique_lock bl(mb->mu);
      if (mb->closed || mb->mfn.empty()) continue;
      DiosToken tok;
      int fd = mb->mfd;
      if (fd < 0) fd = ::open(mb->mfn.c_str(), O_RDWR | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // The flag stays set when the sync fails, so a later pass tries again. Syncing through a
        // freshly opened descriptor serves as well, since fsync works on the file.
        if (::fsync(fd) == 0) mb->needSync = false;
        if (fd != mb->mfd) ::close(fd);
      }
    }
  }
  std::unique_lock lk(mu);
  if (markDirty) dirty++;
  if (!fcfg.SyncAlways) {
    // The state file is written without a sync; each pass makes it durable.
    DiosToken tok;
    int fd = ::open((msgsDir() + "/index.db").c_str(), O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The directory is synced without the store's lock, so other work need not wait for it.
  lk.unlock();
  (void)syncDir(msgsDir());
}

}  // namespace wuzoim::filestore
