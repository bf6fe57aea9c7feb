/*
 * Keeps track of subjects on two levels and searches with the result. A block's fss tree holds the
 * count, first and last sequence of its subjects and is built from the records when needed, while
 * the store's psim holds a total and a range of blocks. Removals lower counts and flag an end that
 * went away, and recalculateForSubj finds the true end from the cached records once a reader needs
 * it. Code that uses First or Last must therefore check the flags first. The block ranges are
 * likewise allowed to be too wide and are narrowed when the facts are at hand.
 */
#include <fmt/format.h>

#include <algorithm>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

using platform::error::Fail;

void DumpValue(std::string& out, const SimpleState& v) {
  out += fmt::format("{{Msgs:{} First:{} Last:{} firstNeedsUpdate:{} lastNeedsUpdate:{}}}", v.Msgs,
                     v.First, v.Last, v.firstNeedsUpdate, v.lastNeedsUpdate);
}

void DumpValue(std::string& out, const psi& v) {
  out += fmt::format("{{total:{} fblk:{} lblk:{}}}", v.total, v.fblk, v.lblk);
}

// Sequences must arrive in rising order, because Last is overwritten without a comparison. The new
// record is the true last one, which settles a pending repair of Last, but it says nothing about a
// flagged First, so that flag stays.
void addToFss(stree::SubjectTree<SimpleState>& fss, std::string_view subj, uint64_t seq) {
  if (SimpleState* ss = fss.Find(subj)) {
    ss->Msgs++;
    ss->Last = seq;
    ss->lastNeedsUpdate = false;
    return;
  }
  fss.Insert(subj, SimpleState{1, seq, seq, false, false});
}

// The caller holds mu. Success does not promise a tree: a noTrack block returns without one, so
// callers still test fss. An empty block gets an empty tree without reading its file.
Error msgBlock::ensurePerSubjectInfoLoaded() {
  if (fss) {
    lsts = nowNanos();
    return Error();
  }
  if (noTrack) return Error();
  if (msgs == 0) {
    fss = stree::NewSubjectTree<SimpleState>();
    return Error();
  }
  return generatePerSubjectInfo();
}

Error msgBlock::generatePerSubjectInfo() {
  if (msgs == 0) return Error();
  if (cacheNotLoaded()) {
    if (Error err = loadMsgsWithLock()) return err;
    // Loading the records may have built the tree already, and a second pass would be wasted.
    if (fss) return Error();
  }
  fss = stree::NewSubjectTree<SimpleState>();
  StoreMsg sm;
  uint64_t first = firstSeq.load(), last = lastSeq.load();
  for (uint64_t seq = first; seq <= last && seq != 0; seq++) {
    if (dmap.Exists(seq)) continue;
    auto m = cacheLookup(seq, &sm);
    if (!m) {
      const Error& e = m.error();
      if (e == ErrStoreMsgNotFound || e == errDeletedMsg) continue;
      if (e == errNoCache) break;
      return e;
    }
    // Messages without a subject get no entry. populateGlobalPerSubjectInfo accounts for them as
    // the difference to the message count.
    if (!sm.Subj.empty()) addToFss(*fss, sm.Subj, seq);
  }
  if (fss->Size() > 0) {
    // Building counts as a use of both the records and the subject state, so both times start
    // afresh.
    llts = lsts = nowNanos();
    resetCacheExpireTimer(Duration(0));
  }
  return Error();
}

// Repairs flagged ends by scanning the cached slots, forward for First and backward for Last. Take
// 'a' at 1, 3 and 5 with 3 and then 1 removed, in a cache that starts at 1: the bound is 2, slot 0
// is below it, sequence 3 is in dmap, and slot 4 gives First 5. One message is left, so Last
// becomes 5 too. The caller holds mu exclusively. If the records cannot be loaded, the flags stay
// set and the next reader tries again.
void msgBlock::recalculateForSubj(std::string_view subj, SimpleState& ss) {
  if (cacheNotLoaded()) {
    if (loadMsgsWithLock()) return;
  }
  if (!cache_) return;
  const Buffer& buf = cache_->buf;
  const std::vector<uint32_t>& idx = cache_->idx;
  const int64_t nslots = static_cast<int64_t>(idx.size());
  const int64_t cfseq = static_cast<int64_t>(cache_->fseq);
  int64_t startSlot = std::max<int64_t>(static_cast<int64_t>(ss.First) - cfseq, 0);
  // No cached slot lies at or after First, so the entry falls back to Last and is not scanned
  // again.
  if (startSlot >= nslots) {
    ss.First = ss.Last;
    ss.firstNeedsUpdate = ss.lastNeedsUpdate = false;
    return;
  }
  int64_t endSlot = std::max<int64_t>(static_cast<int64_t>(ss.Last) - cfseq, 0);
  if (endSlot >= nslots || endSlot < startSlot) return;

  // The record of a slot: false when it lies at or past the end of the cached bytes.
  struct Rec {
    uint64_t seq = 0;
    std::string_view subj;
  };
  auto read = [&](int64_t slot, Rec& r) {
    // An index entry is an offset within the block with a flag bit on top, while buf starts at
    // cache_->off. With off 1000, an entry of 1043 is byte 43 of the buffer. Both the header and
    // the subject are checked against the buffer's end before they are read.
    int64_t li = static_cast<int64_t>(idx[static_cast<size_t>(slot)] & ~cbit) - cache_->off;
    if (li < 0 || static_cast<uint64_t>(li) + msgHdrSize > buf.size()) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data()) + li;
    uint16_t slen = le16(p + 20);
    if (static_cast<uint64_t>(li) + msgHdrSize + slen > buf.size()) return false;
    r.seq = le64(p + 4);
    r.subj = std::string_view(buf.data() + li + msgHdrSize, slen);
    return true;
  };
  // A candidate has the same subject, lacks the ebit mark, lies on the right side of the bound and
  // is not deleted. With below set, bound is the lowest sequence accepted, otherwise the highest.
  auto wanted = [&](const Rec& r, bool below, uint64_t bound) {
    if (r.subj != subj || (r.seq & ebit) != 0) return false;
    if (below ? r.seq < bound : r.seq > bound) return false;
    return !dmap.Exists(r.seq);
  };

  if (ss.firstNeedsUpdate) {
    ss.firstNeedsUpdate = false;
    // The flagged First itself is gone, so the search begins one above it, and not before the
    // first sequence of the block.
    uint64_t fseq = std::max(ss.First + 1, firstSeq.load());
    for (int64_t slot = startSlot; slot < nslots; slot++) {
      if (idx[static_cast<size_t>(slot)] == dbit) continue;
      Rec r;
      if (!read(slot, r)) {
        ss.First = ss.Last;
        ss.lastNeedsUpdate = false;
        return;
      }
      if (!wanted(r, true, fseq)) continue;
      ss.First = r.seq;
      if (ss.Msgs == 1) {
        ss.Last = r.seq;
        ss.lastNeedsUpdate = false;
        return;
      }
      // The backward scan for Last need not go below the new First.
      startSlot = slot;
      break;
    }
  }
  if (ss.lastNeedsUpdate) {
    ss.lastNeedsUpdate = false;
    // The guard for 0 keeps the subtraction from wrapping to the largest sequence.
    uint64_t lseq = std::min(ss.Last == 0 ? 0 : ss.Last - 1, lastSeq.load());
    for (int64_t slot = endSlot; slot >= startSlot; slot--) {
      if (idx[static_cast<size_t>(slot)] == dbit) continue;
      Rec r;
      if (!read(slot, r)) return;
      if (!wanted(r, false, lseq)) continue;
      ss.Last = std::max(r.seq, ss.First);
      // With one message left both ends are the same record, so finding one settles the other.
      if (ss.Msgs == 1) {
        ss.First = ss.Last;
        ss.firstNeedsUpdate = false;
      }
      return;
    }
  }
}

// Must run once per removed message, as nothing here notices a repeat. For a subject at 1, 3 and
// 5, removing 3 just lowers the count, while removing 1 or 5 also flags that end. No record is
// read, which keeps removal cheap. The last message takes the entry with it.
void msgBlock::removeSeqPerSubject(std::string_view subj, uint64_t seq) {
  if (!fss) return;
  SimpleState* ss = fss->Find(subj);
  if (!ss) return;
  if (ss->Msgs == 1) {
    fss->Delete(subj);
    return;
  }
  ss->Msgs--;
  if (seq == ss->First) ss->firstNeedsUpdate = true;
  if (seq == ss->Last) ss->lastNeedsUpdate = true;
}

// Finds the first match at or after start in this block. It either compares record by record, or
// gathers the matching subjects, starts at their lowest usable First and accepts records of those
// subjects. When sm is null a message is allocated, and on a match the caller takes ownership of
// it. On expireOk the caller may try to drop the cache again.
msgBlock::Matched msgBlock::firstMatching(std::string_view filter, bool wc, uint64_t start,
                                          StoreMsg* sm) {
  std::unique_lock lk(mu);
  Matched out;
  bool updateLLTS = false;
  // Stamps llts on whichever return is taken if the flag is set. It is declared after the lock, so
  // it is destroyed before the lock and still runs under it.
  struct Touch {
    msgBlock* mb;
    bool* update;
    ~Touch() {
      if (*update) mb->llts = nowNanos();
    }
  } touch{this, &updateLLTS};
  if (closed) {
    out.err = ErrStoreMsgNotFound;
    return out;
  }

  bool isAll = isAllFilter(filter);
  bool didLoad = false;
  if (fssNotLoaded()) {
    (void)loadMsgsWithLock();
    // A cache that was already loaded builds no per-subject state; generate it then.
    if (fssNotLoaded()) (void)ensurePerSubjectInfoLoaded();
    didLoad = true;
  }
  lsts = nowNanos();
  if (filter.empty()) {
    filter = ">";
    wc = true;
  }
  // If the block's one subject matches, the filter takes everything here and the comparison of
  // subjects can be dropped.
  if (!isAll && fss && fss->Size() == 1) {
    if (wc) {
      bool hit = false;
      fss->Match(filter, [&](std::string_view, SimpleState&) { hit = true; });
      isAll = hit;
    } else {
      isAll = fss->Find(filter) != nullptr;
    }
  }
  uint64_t fseq = std::max(start, firstSeq.load());
  uint64_t lseq = lastSeq.load();
  std::vector<std::string_view> ftoks;
  std::vector<std::string_view> stoks;
  if (wc) {
    ftoks.reserve(32);
    stoks.reserve(32);
    tokenizeSubjectIntoSlice(ftoks, filter);
  }
  auto isMatch = [&](std::string_view subj) {
    stoks.clear();
    tokenizeSubjectIntoSlice(stoks, subj);
    return isSubsetMatchTokenized(stoks, ftoks);
  };
  const auto& subjects = fs->cfg.cfg.Subjects;
  bool doLinearScan = isAll || (wc && subjects.size() == 1 && subjects[0] == filter);
  if (!doLinearScan && wc && cacheAlreadyLoaded()) {
    // With 10 subjects, a distance below 40 is scanned directly. A start past the block wraps the
    // unsigned difference to a huge value, so no scan is chosen, and the check of lseq against
    // fseq below ends the search.
    doLinearScan = (lseq - fseq) < 4 * static_cast<uint64_t>(fss ? fss->Size() : 0);
  }
  std::vector<std::string> subs;
  if (!doLinearScan) {
    if (wc) {
      if (fss) {
        fss->Match(filter, [&](std::string_view s, SimpleState&) { subs.emplace_back(s); });
      }
      if (subs.empty()) {
        out.expireOk = didLoad;
        out.err = ErrStoreMsgNotFound;
        return out;
      }
    } else {
      subs.emplace_back(filter);
    }
    uint64_t best = 0;
    bool found = false;
    for (const auto& s : subs) {
      SimpleState* ss = fss ? fss->Find(s) : nullptr;
      if (!ss) continue;
      if (ss->firstNeedsUpdate || ss->lastNeedsUpdate) recalculateForSubj(s, *ss);
      if (ss->Last < start) continue;
      // With start 4, a subject from 1 to 5 offers 4 and one starting at 6 offers 6, so the search
      // begins at 4. That is a lower bound, not necessarily a match.
      uint64_t f = std::max(ss->First, start);
      if (!found || f < best) best = f;
      found = true;
    }
    // One past the last sequence makes the next check report that nothing was found.
    fseq = found ? best : lseq + 1;
  }
  if (lseq < fseq) {
    out.expireOk = didLoad;
    out.err = ErrStoreMsgNotFound;
    return out;
  }
  // With 50 subjects gathered and 20 sequences to go, testing the filter beats searching the list
  // for each record.
  if (!doLinearScan && (lseq - fseq) < subs.size()) doLinearScan = true;
  if (cacheNotLoaded()) {
    if (Error err = loadMsgsWithLock()) {
      out.err = err;
      return out;
    }
    didLoad = true;
  }
  std::unique_ptr<StoreMsg> own;
  if (!sm) {
    own = std::make_unique<StoreMsg>();
    sm = own.get();
  }
  for (uint64_t seq = fseq; seq <= lseq; seq++) {
    if (dmap.Exists(seq)) {
      updateLLTS = true;
      continue;
    }
    // A record that does not match should not count as the last one read, so llseq is put back
    // after the lookup.
    uint64_t prev = llseq;
    auto m = cacheLookup(seq, sm);
    if (m) {
      updateLLTS = false;
      bool expireOk = seq == lseq && llseq == seq;
      bool hit;
      if (isAll) {
        hit = true;
      } else if (doLinearScan) {
        hit = wc ? isMatch(sm->Subj) : sm->Subj == filter;
      } else {
        hit = std::find(subs.begin(), subs.end(), sm->Subj) != subs.end();
      }
      if (hit) {
        own.release();
        out.sm = sm;
        out.expireOk = expireOk;
        return out;
      }
      llseq = prev;
      continue;
    }
    const Error& e = m.error();
    // These two mean that the cache cannot answer, so the search stops. After other errors it goes
    // on with the next sequence.
    if (e == errPartialCache || e == errNoCache) {
      out.err = e;
      return out;
    }
  }
  out.expireOk = didLoad;
  out.err = ErrStoreMsgNotFound;
  return out;
}

// Merges a block into psim. Blocks must come in rising order of index: an existing entry has its
// lblk raised, but its fblk stays at the block that inserted it.
void FileStore::populateGlobalPerSubjectInfo(msgBlock& mb) {
  std::unique_lock lk(mb.mu);
  // What the index does not get of the block is counted apart, so that the per-subject limit
  // can tell a drifted index from messages without a subject.
  uint64_t merged = 0;
  // The destructor covers the early returns as well. A block of 10 messages with 8 merged adds 2
  // to untracked, and one whose tree could not be built adds 10. It runs before mb.mu is released.
  struct Count {
    FileStore& fs;
    msgBlock& mb;
    uint64_t& merged;
    ~Count() { fs.untracked += mb.msgs > merged ? mb.msgs - merged : 0; }
  } count{*this, mb, merged};
  if (mb.ensurePerSubjectInfoLoaded()) return;
  if (!mb.fss) return;
  mb.fss->IterFast([&](std::string_view subj, SimpleState& ss) {
    if (subj.empty()) return true;
    merged += ss.Msgs;
    if (psi* p = psim.Find(subj)) {
      p->total += ss.Msgs;
      p->lblk = std::max(p->lblk, mb.index);
    } else {
      psim.Insert(subj, psi{ss.Msgs, mb.index, mb.index});
      tsl += static_cast<int64_t>(subj.size());
    }
    return true;
  });
}

// Returns true just when the subject's last message went. tsl is the summed length of the subjects
// in psim, so it changes together with the insert and the delete.
bool FileStore::removePerSubject(std::string_view subj, bool marker) {
  if (subj.empty()) return false;
  psi* p = psim.Find(subj);
  if (!p) return false;
  // The range of blocks stays as it is, wider than needed perhaps: the message left may lie in
  // any of them. The state file narrows it down when it keeps a subject of one message.
  if (p->total > 0) p->total--;
  if (p->total > 0) return false;
  psim.Delete(subj);
  tsl -= static_cast<int64_t>(subj.size());
  if (marker) markers.emplace_back(subj);
  return true;
}

// Call it after both trees have dropped the message, with the block locked. For a range of 3 to 7,
// emptying block 3 gives 4 to 7 and emptying block 7 gives 3 to 6. A block in the middle changes
// nothing. If one message is left and it is here, the range shrinks to this block.
void FileStore::narrowAfterRemoval(std::string_view subj, msgBlock& mb) {
  psi* p = psim.Find(subj);
  if (!p || !mb.fss) return;
  const SimpleState* ss = mb.fss->Find(subj);
  if (ss && ss->Msgs > 0) {
    if (p->total == 1) p->fblk = p->lblk = mb.index;
    return;
  }
  if (p->fblk == mb.index && p->lblk > mb.index) p->fblk = mb.index + 1;
  if (p->lblk == mb.index && p->fblk < mb.index) p->lblk = mb.index - 1;
}

// Pins subjects with one message to the block that holds it. This may load blocks from disk, so it
// looks just at ranges wider than one block. A block whose state cannot be loaded is passed over,
// and the range stays wide if no other block has the subject.
void FileStore::narrowSingleSubjects() {
  std::vector<std::string> wide;
  psim.IterFast([&](std::string_view subj, psi& p) {
    if (p.total == 1 && p.fblk != p.lblk) wide.emplace_back(subj);
    return true;
  });
  for (const auto& subj : wide) {
    psi* p = psim.Find(subj);
    for (uint32_t i = p->fblk; i <= p->lblk && i != 0; i++) {
      auto it = bim.find(i);
      if (it == bim.end()) continue;
      std::unique_lock bl(it->second->mu);
      if (it->second->ensurePerSubjectInfoLoaded()) continue;
      const SimpleState* ss = it->second->fss ? it->second->fss->Find(subj) : nullptr;
      if (ss && ss->Msgs > 0) {
        p->fblk = p->lblk = i;
        break;
      }
    }
  }
}

// Gives the subject's first sequence, or 0 if no block has it. lk is held on entry and on return,
// failures included, but is released while a block is read. Whatever the caller learned from the
// store before the call may have changed.
Result<uint64_t> FileStore::firstSeqForSubj(std::unique_lock<std::shared_mutex>& lk,
                                            std::string_view subj) {
  if (blks.empty()) return uint64_t{0};
  // A copy, because the view could point at data that changes while the store lock is free.
  std::string want(subj);
  uint32_t start = blks.front()->index, stop = lmb ? lmb->index : start;
  if (psi* p = psim.Find(want)) {
    start = p->fblk;
    stop = p->lblk;
  }
  for (uint32_t i = start; i <= stop; i++) {
    auto it = bim.find(i);
    if (it == bim.end()) {
      if (i == UINT32_MAX) break;
      continue;
    }
    // The shared pointer keeps the block alive while the store lock is released.
    std::shared_ptr<msgBlock> mb = it->second;
    lk.unlock();
    std::unique_lock bl(mb->mu);
    bool loaded = false;
    if (mb->fssNotLoaded()) {
      if (Error err = mb->loadMsgsWithLock()) {
        bl.unlock();
        lk.lock();
        return Fail(err);
      }
      if (mb->fssNotLoaded()) {
        if (Error err = mb->ensurePerSubjectInfoLoaded()) {
          bl.unlock();
          lk.lock();
          return Fail(err);
        }
      }
      loaded = true;
    }
    mb->lsts = nowNanos();
    if (SimpleState* ss = mb->fss ? mb->fss->Find(want) : nullptr) {
      if (ss->firstNeedsUpdate || ss->lastNeedsUpdate) mb->recalculateForSubj(want, *ss);
      uint64_t f = ss->First;
      // The block lock goes first. Elsewhere the store lock is taken before a block's, and taking
      // it here in the opposite order could deadlock.
      bl.unlock();
      lk.lock();
      if (i != start) {
        // The entry is looked up again, since the earlier pointer may have died while the lock was
        // free. The blocks before i held none of the subject, so fblk can rise.
        if (psi* p = psim.Find(want)) p->fblk = i;
      }
      return f;
    }
    if (loaded) mb->tryForceExpireCacheLocked();
    bl.unlock();
    lk.lock();
    if (i == UINT32_MAX) break;
  }
  return uint64_t{0};
}

// Works out the size from subject, header and body. A sequence of 0, one in a gap, a deleted one
// and a failed read give 0.
int64_t FileStore::sizeForSeq(uint64_t seq) {
  if (seq == 0) return 0;
  auto mb = selectMsgBlock(seq);
  if (!mb) return 0;
  StoreMsg sm;
  auto f = mb->fetchMsg(seq, &sm);
  if (f.err || !f.sm) return 0;
  return static_cast<int64_t>(fileStoreMsgSize(sm.Subj, sm.hdr, sm.Msg));
}

}  // namespace wuzoim::filestore
