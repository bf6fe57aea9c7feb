/*
 * Answers questions about a filter: how many messages match it, where the matches begin and end,
 * and which one comes next. The store-wide index psim supplies totals and a range of block
 * numbers, and the blocks in that range supply exact sequences from their per-subject state or
 * their records. LoadNextMsg ties these together: it jumps to the first match when it starts at
 * the head of the store, then walks the blocks and lets the index skip some. The fblk and lblk of
 * the index may span more blocks than still hold the subject, so the code asks the blocks instead
 * of relying on the ends of the range.
 */
#include <limits>

#include "platform/sched/scheduler.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

using platform::error::Fail;

// Counts matches at or after sseq. The caller holds mu exclusively, since this may load records
// and repair entries. It sums whole subjects while it can. With sseq 4, a subject with First 5 and
// Msgs 3 adds 3, one with Last 3 adds nothing, and one running from 2 to 9 forces a count record
// by record, because its state does not tell how many lie at or after 4.
msgBlock::Pending msgBlock::filteredPendingLocked(std::string_view filter, bool wc, uint64_t sseq) {
  Pending out;
  const bool isAll = isAllFilter(filter);
  // The counters of the block answer this without touching per-subject state. A later start goes
  // on, since gaps between sequences make subtraction wrong.
  if (isAll && sseq <= firstSeq.load()) return {msgs, firstSeq.load(), lastSeq.load()};
  if (filter.empty()) {
    filter = ">";
    wc = true;
  }
  (void)ensurePerSubjectInfoLoaded();
  std::vector<std::string_view> ftoks;
  tokenizeSubjectIntoSlice(ftoks, filter);

  bool havePartial = false;
  if (fss) {
    fss->Match(filter, [&](std::string_view subj, SimpleState& ss) {
      if (havePartial) return;
      // The ends are compared with sseq just below, so a stale First or Last would put the subject
      // in the wrong case.
      if (ss.firstNeedsUpdate || ss.lastNeedsUpdate) recalculateForSubj(subj, ss);
      if (sseq <= ss.First) {
        out.total += ss.Msgs;
        if (out.first == 0 || ss.First < out.first) out.first = ss.First;
        out.last = std::max(out.last, ss.Last);
      } else if (sseq <= ss.Last) {
        havePartial = true;
      }
    });
  }
  if (!havePartial) return out;

  // The start falls inside a subject's run: count from the records.
  out = Pending{};
  // Remembers whether this call brought the records in, so that a cache someone else loaded is
  // left alone at the end.
  bool loaded = false;
  if (cacheNotLoaded()) {
    (void)loadMsgsWithLock();
    loaded = true;
  }
  StoreMsg sm;
  std::vector<std::string_view> stoks;
  const uint64_t lseq = lastSeq.load();
  // The test against 0 ends the loop when seq wraps after the largest sequence.
  for (uint64_t seq = sseq; seq <= lseq && seq != 0; seq++) {
    if (!cacheLookup(seq, &sm)) continue;
    bool hit;
    if (isAll) {
      hit = true;
    } else if (wc) {
      stoks.clear();
      tokenizeSubjectIntoSlice(stoks, sm.Subj);
      hit = isSubsetMatchTokenized(stoks, ftoks);
    } else {
      hit = sm.Subj == filter;
    }
    if (!hit) continue;
    out.total++;
    if (out.first == 0) out.first = seq;
    out.last = seq;
  }
  if (loaded) tryForceExpireCacheLocked();
  return out;
}

msgBlock::Pending msgBlock::filteredPending(std::string_view filter, bool wc, uint64_t sseq) {
  std::unique_lock lk(mu);
  return filteredPendingLocked(filter, wc, sseq);
}

// Fills ss from the index and then asks blocks for the ends. LoadNextMsg gets here holding the
// store lock shared, so psim is read but not changed in this call. Last stays 0 unless it is asked
// for, which saves probing blocks from the top.
void FileStore::numFilteredPendingWithLast(std::string_view filter, bool last, SimpleState& ss) {
  if (isAllFilter(filter)) {
    ss = SimpleState{state.Msgs, state.FirstSeq, state.LastSeq, false, false};
    return;
  }
  ss = SimpleState{};
  const bool wc = subjectHasWildcard(filter);
  uint32_t start = std::numeric_limits<uint32_t>::max(), stop = 0;
  if (wc) {
    psim.Match(filter, [&](std::string_view, psi& p) {
      ss.Msgs += p.total;
      start = std::min(start, p.fblk);
      stop = std::max(stop, p.lblk);
    });
  } else if (psi* p = psim.Find(filter)) {
    ss.Msgs += p->total;
    start = p->fblk;
    stop = p->lblk;
  }
  // Stop is still 0 when no subject matched, and the zeroed ss is the answer.
  if (stop == 0) return;
  if (auto it = bim.find(start); it != bim.end()) {
    ss.First = it->second->filteredPending(filter, wc, 0).first;
  }
  if (ss.First == 0) {
    // The first block known for the filter holds none of it any more: look further, and raise
    // the stale fblk values in a task that may take the write lock.
    uint32_t i = start + 1;
    for (; i <= stop && i != 0; i++) {
      auto it = bim.find(i);
      if (it == bim.end()) continue;
      uint64_t f = it->second->filteredPending(filter, wc, 0).first;
      if (f != 0) {
        ss.First = f;
        break;
      }
    }
    // Block numbers start again after a purge: a repair queued before one does nothing.
    goWith([gen = purges, f = std::string(filter), wc, i](FileStore& fs) {
      std::unique_lock lk(fs.mu);
      if (fs.purges != gen) return;
      if (wc) {
        fs.psim.Match(f, [&](std::string_view, psi& p) {
          if (p.fblk < i) p.fblk = i;
        });
      } else if (psi* p = fs.psim.Find(f); p && p->fblk < i) {
        p->fblk = i;
      }
    });
  }
  if (last) {
    // lblk is not lowered when the subject's last messages go: the last block known for the
    // filter may hold none of it any more, and the one before it is asked.
    for (uint32_t i = stop; i >= start && i != 0 && ss.Last == 0; i--) {
      if (auto it = bim.find(i); it != bim.end()) {
        ss.Last = it->second->filteredPending(filter, wc, 0).last;
      }
    }
  }
}

// Gives the position in blks to try after block bi, or ErrStoreEOF when the index shows no match
// beyond it. With blocks numbered 4, 5 and 9, bi 0 and a filter whose range starts at 9, the
// answer is position 2. Block numbers can have gaps, so the position is looked up through the last
// sequence of the block.
Result<int> FileStore::checkSkipFirstBlock(std::string_view filter, bool wc, int bi) {
  if (isAllFilter(filter)) return bi + 1;
  uint32_t start = std::numeric_limits<uint32_t>::max(), stop = 0;
  if (wc) {
    psim.Match(filter, [&](std::string_view, psi& p) {
      start = std::min(start, p.fblk);
      stop = std::max(stop, p.lblk);
    });
  } else if (psi* p = psim.Find(filter)) {
    start = p->fblk;
    stop = p->lblk;
  }
  if (start == std::numeric_limits<uint32_t>::max()) return Fail(ErrStoreEOF);
  uint32_t mbi = blks[static_cast<size_t>(bi)]->getIndex();
  if (stop <= mbi) return Fail(ErrStoreEOF);
  if (start > mbi) {
    if (auto it = bim.find(start); it != bim.end()) {
      int pos = -1;
      selectMsgBlockWithIndex(it->second->lastSeq.load(), &pos);
      return pos;
    }
  }
  return bi + 1;
}

FileStore::NextMsg FileStore::LoadNextMsg(std::string_view filter, bool wc, uint64_t start,
                                          StoreMsg* sm) {
  std::shared_lock lk(mu);
  if (closed) return {nullptr, 0, ErrStoreClosed};
  const NextMsg eof{nullptr, state.LastSeq, ErrStoreEOF};
  if (state.Msgs == 0 || start > state.LastSeq) return eof;
  start = std::max(start, state.FirstSeq);
  // At the head of the store the index can name the first match at once, or tell that there is
  // none, before a block is searched.
  if (start == state.FirstSeq) {
    SimpleState ss;
    numFilteredPendingNoLast(filter, ss);
    if (ss.Msgs == 0) return eof;
    start = std::max(start, ss.First);
  }
  int bi = -1;
  selectMsgBlockWithIndex(start, &bi);
  if (bi < 0) return eof;
  for (int i = bi; i < static_cast<int>(blks.size()); i++) {
    auto mb = blks[static_cast<size_t>(i)];
    auto m = mb->firstMatching(filter, wc, start, sm);
    if (!m.err) {
      if (m.expireOk) mb->tryForceExpireCache();
      return {m.sm, m.sm->Seq, Error()};
    }
    if (m.err != ErrStoreMsgNotFound) return {nullptr, 0, m.err};
    // Asked once, after the first block had no match. With a wildcard and 65536 subjects or more
    // the index is not consulted, and the blocks are walked one by one.
    if (i == bi && i + 1 < static_cast<int>(blks.size()) && !(wc && psim.Size() >= 65536)) {
      auto n = checkSkipFirstBlock(filter, wc, bi);
      if (!n) return eof;
      // The loop adds one, so a target of 5 is stored as 4. A target that is not ahead, including
      // -1 from a failed lookup, changes nothing.
      if (*n > i) i = *n - 1;
    }
    if (m.expireOk) mb->tryForceExpireCache();
  }
  return eof;
}

}  // namespace wuzoim::filestore
