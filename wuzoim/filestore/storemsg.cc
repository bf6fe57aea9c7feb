/*
 * Appends one message to a file-backed store: it first refuses what the configuration forbids,
 * then writes the record, updates the counters and trims older messages. The limit and sequence
 * checks come before writeMsgRecord, so a refused message leaves the totals here untouched. After
 * the write, the subject index and stream totals come first, because the per-subject and
 * stream-wide trimming that follows relies on the new message being counted.
 */
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

using platform::error::Fail;

Error FileStore::storeRawMsg(std::unique_lock<std::shared_mutex>& lk, std::string_view subj,
                             std::span<const uint8_t> hdr, std::span<const uint8_t> msg,
                             uint64_t seq, int64_t ts, int64_t ttl) {
  if (closed) return ErrStoreClosed;
  const StreamConfig& c = cfg.cfg;
  // A negative limit turns into a huge unsigned number, so the psmc >= mmp tests stay false, as if
  // there were no limit.
  const uint64_t mmp = static_cast<uint64_t>(c.MaxMsgsPer);
  const bool psmax = mmp != 0 && !subj.empty();
  uint64_t psmc = 0;
  if (psmax) {
    if (psi* p = psim.Find(subj)) psmc = p->total;
  }
  bool asl = false;
  uint64_t fseq = 0;
  if (c.Discard == DiscardNew) {
    if (psmax && psmc >= mmp) {
      if (c.DiscardNewPer) return ErrMaxMsgsPerSubject;
      auto f = firstSeqForSubj(lk, subj);
      if (!f) return f.error();
      // Storing will push out this earlier message, so the count ends unchanged and MaxMsgs need
      // not refuse; MaxBytes still does unless the old message is larger than the new one.
      fseq = *f;
      asl = true;
    }
    if (c.Retention == LimitsPolicy || c.Replicas == 1) {
      if (c.MaxMsgs > 0 && state.Msgs >= static_cast<uint64_t>(c.MaxMsgs) && !asl) {
        return ErrMaxMsgs;
      }
      uint64_t msz = fileStoreMsgSize(subj, hdr, msg);
      if (c.MaxBytes > 0 && msz + state.Bytes >= static_cast<uint64_t>(c.MaxBytes)) {
        if (!asl || sizeForSeq(fseq) <= static_cast<int64_t>(msz)) return ErrMaxBytes;
      }
    }
  }
  const uint64_t next = state.LastSeq + 1;
  if (seq != 0 && seq != next) return ErrSequenceMismatch;

  auto n = writeMsgRecord(next, ts, subj, hdr, msg);
  if (!n) return n.error();

  if (!subj.empty()) {
    const uint32_t li = lmb->index;
    if (psi* p = psim.Find(subj)) {
      p->total++;
      p->lblk = std::max(p->lblk, li);
    } else {
      psim.Insert(subj, psi{1, li, li});
      tsl += static_cast<int64_t>(subj.size());
    }
  } else {
    untracked++;
  }
  const Time t = Time{} + std::chrono::nanoseconds(ts);
  if (state.Msgs == 0) {
    state.FirstSeq = next;
    state.FirstTime = t;
  }
  state.Msgs++;
  state.Bytes += *n;
  state.LastSeq = next;
  state.LastTime = t;

  // psmc was read before the write: with mmp 3 and psmc 3 the total is now 4 and one removal is
  // enough; with psmc 5 it is 6, and the loop below continues towards 3.
  if (psmax && psmc >= mmp) {
    if (!asl) {
      auto f = firstSeqForSubj(lk, subj);
      fseq = f ? *f : 0;
    }
    auto r = removeMsgViaLimits(lk, fseq);
    if (!r || !*r) {
      if (auto mb = selectMsgBlock(fseq)) {
        auto rb = mb->rebuildState();
        if (rb.ld) rebuildStateLocked(std::move(rb.ld));
      }
    } else if (psmc - 1 >= mmp) {
      for (;;) {
        psi* p = psim.Find(subj);
        if (!p || p->total <= mmp) break;
        auto f = firstSeqForSubj(lk, subj);
        if (!f || *f == 0) break;
        auto rr = removeMsgViaLimits(lk, *f);
        if (!rr || !*rr) break;
      }
    }
  }
  enforceMsgLimit(lk);
  enforceBytesLimit(lk);

  if (ttls && ttl > 0) {
    (void)ttls->Add(next, ts + ttl * 1'000'000'000);
    if (lmb) {
      std::unique_lock bl(lmb->mu);
      lmb->ttls++;
    }
    ttlseq = std::max(ttlseq, next);
  }
  if (!ageChk) {
    if (c.MaxAge.count() > 0 || ttls) startAgeChk();
  } else if (ttls && ttl > 0) {
    resetAgeChk(0);
  }
  return Error();
}

}  // namespace wuzoim::filestore
