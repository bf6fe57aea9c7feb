/*
 * Removes messages that have outlived the stream's age limit or their own TTL, and writes delete
 * markers for subjects left empty. During recovery, expireMsgsOnRecover trims the front of the
 * block list, while recoverTTLState loads the saved TTL wheel and scans the messages from the
 * saved sequence on. In normal running, expireMsgs goes by age first, then by the wheel, and sets
 * the delay to its next run.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/ttl.h"

namespace wuzoim::filestore {

namespace {

constexpr std::string_view kMarkerReasonHeader = "Mlog-Marker-Reason";

// "XhYmZs" with the leading zero units left out: "30s", "1m30s", "1h0m0s".
std::string durationText(int64_t secs) {
  // 90 gives h=0, m=1, s=30 and so 1m30s; 86400 gives 24h0m0s, as hours do not roll over into
  // days.
  int64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// Lets recovery tell an expiring marker from an ordinary message, so that a marker does not call
// for another one.
bool isMarker(std::span<const uint8_t> hdr) {
  auto v = sliceHeader(kMarkerReasonHeader, hdr);
  return v && !v->empty();
}

}  // namespace

std::string subjectDeleteMarkerHeader(std::string_view reason, int64_t ttlSecs) {
  std::string hdr;
  hdr.reserve(128);
  hdr += fmt::format("MLOG/1.0\r\n{}: {}\r\n{}: {}\r\n\r\n", kMarkerReasonHeader, reason,
                     kMessageTTLHeader, durationText(ttlSecs));
  return hdr;
}

// Does nothing, successfully, without a wheel. The wheel is encoded together with LastSeq under
// one lock because recovery resumes its scan at that sequence; the file is written after the lock
// is released.
Error FileStore::writeTTLState() {
  if (!ttls) return Error();
  std::string fn, data;
  {
    std::shared_lock lk(mu);
    fn = msgsDir() + "/thw.db";
    data = ttls->Encode(state.LastSeq);
  }
  return writeFileWithOptionalSync(false, fn, bytesOf(data), 0600);
}

Error FileStore::recoverTTLState() {
  const std::string fn = msgsDir() + "/thw.db";
  std::optional<std::string> data;
  {
    DiosToken tok;
    int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) return ErrnoError("open", fn, errno);
    } else {
      std::string buf;
      char chunk[65536];
      Error err;
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = ErrnoError("read", fn, errno);
          break;
        }
        if (n == 0) break;
        buf.append(chunk, static_cast<size_t>(n));
      }
      ::close(fd);
      if (err) return err;
      data = std::move(buf);
    }
  }
  ttls = NewHashWheel();
  if (data) {
    auto high = ttls->Decode(bytesOf(*data));
    if (high) {
      ttlseq = *high;
    } else {
      // A rejected file gives no sequence to resume from, so the scan goes back to the first
      // message.
      ttlseq = 0;
      DiosToken tok;
      ::unlink(fn.c_str());
    }
  }
  ttlseq = std::max(ttlseq, state.FirstSeq);
  // Runs on every return from here on, so the age timer is set again even when the scan is skipped
  // or stops early.
  struct Rearm {
    FileStore* fs;
    ~Rearm() { fs->resetAgeChk(0); }
  } rearm{this};
  if (state.Msgs == 0 || state.LastSeq < ttlseq) return Error();
  auto mb = selectMsgBlock(ttlseq);
  if (!mb) return Error();
  uint64_t mblseq = mb->lastSeq.load();
  StoreMsg sm;
  for (uint64_t seq = ttlseq; seq <= state.LastSeq; seq++) {
    // A block without TTL messages is passed over unread: seq jumps beyond its end and the next
    // test selects the following block.
    if (mb->ttls == 0) seq = mb->lastSeq.load() + 1;
    if (seq > mblseq) {
      mb->tryForceExpireCache();
      mb = selectMsgBlock(seq);
      if (!mb) break;
      mblseq = mb->lastSeq.load();
      seq--;  // look at this block from seq on
      continue;
    }
    auto f = mb->fetchMsg(seq, &sm);
    if (f.err || !f.sm || sm.hdr.empty()) continue;
    auto ttl = getMessageTTL(sm.hdr);
    if (!ttl || *ttl <= 0) continue;
    (void)ttls->Add(seq, sm.ts + *ttl * 1'000'000'000);
    ttlseq = std::max(ttlseq, seq);
  }
  if (mb) mb->tryForceExpireCache();
  return Error();
}

void FileStore::expireMsgs() {
  int64_t maxAge, minAge;
  {
    std::shared_lock lk(mu);
    maxAge = cfg.cfg.MaxAge.count();
    minAge = now() - maxAge;
  }
  StoreMsg scratch;
  StoreMsg* sm = nullptr;
  if (maxAge > 0) {
    auto n = LoadNextMsg(">", true, 0, &scratch);
    sm = n.err ? nullptr : n.sm;
    // Relies on messages being in time order: the first one younger than the limit ends the pass.
    // A negative TTL means never expire; a missing or unreadable one leaves the message under the
    // age limit.
    while (sm && sm->ts <= minAge) {
      auto ttl = getMessageTTL(sm->hdr);
      if (!(ttl && *ttl < 0)) {
        std::unique_lock lk(mu);
        (void)removeMsgViaLimits(lk, sm->Seq);
      }
      n = LoadNextMsg(">", true, n.seq + 1, &scratch);
      sm = n.err ? nullptr : n.sm;
      minAge = now() - maxAge;
    }
  }
  std::unique_lock lk(mu);
  int64_t nextTTL = HashWheel::kNone;
  if (ttls) {
    ttls->ExpireTasks(now(), [&](uint64_t seq, int64_t) { (void)removeMsgViaLimits(lk, seq); });
    nextTTL = maxAge > 0 ? ttls->GetNextExpiration(now() + maxAge) : ttls->Lowest();
  }
  if (state.Msgs > 0 || nextTTL != HashWheel::kNone) {
    // The delay is the time the first young message has left: with a limit of 60 minutes, one 31
    // minutes old gives 29.
    resetAgeChk(sm ? sm->ts - minAge : 0);
  } else {
    cancelAgeChk();
  }
}

// Blocks wholly past the limit can go at once; at most one block is then trimmed record by record.
// Removed blocks stay in blks until the loop ends, since erasing them inside would invalidate its
// iterators. They are all at the front, so a count is enough to find them.
Error FileStore::expireMsgsOnRecover(std::unique_lock<std::shared_mutex>& lk) {
  if (state.Msgs == 0) return Error();
  const bool wantMarkers = cfg.cfg.SubjectDeleteMarkerTTL.count() > 0;
  int64_t minAge = now() - cfg.cfg.MaxAge.count();
  uint64_t purged = 0, bytes = 0;
  size_t deleted = 0;
  msgId last{};
  int64_t nts = 0;

  // Removes a whole block from the front, lock held; only a permission error counts.
  auto deleteBlock = [&](const std::shared_ptr<msgBlock>& mb) -> Error {
    // Saved before the block is closed, for the tombstone written when no block remains.
    if (mb == lmb) last = {mb->lastSeq.load(), mb->lastTs};
    (void)mb->ensurePerSubjectInfoLoaded();
    uint64_t indexed = 0;
    if (mb->fss) {
      mb->fss->IterOrdered([&](std::string_view subj, SimpleState& ss) {
        for (uint64_t k = 0; k < ss.Msgs; k++) removePerSubject(subj, false);
        indexed += ss.Msgs;
        return true;
      });
    }
    untrack(mb->msgs > indexed ? mb->msgs - indexed : 0);
    Error err = mb->dirtyCloseWithRemove(true);
    deleted++;
    return err;
  };

  for (auto& mb : blks) {
    std::unique_lock bl(mb->mu);
    nts = mb->firstTs;
    if (minAge < nts) break;
    // Markers need the subject of each message, so wanting them turns this shortcut off.
    if (!wantMarkers && minAge >= mb->lastTs) {
      uint64_t m = mb->msgs, b = mb->bytes;
      if (Error err = deleteBlock(mb)) return err;
      purged += m;
      bytes += b;
      continue;
    }
    if (mb->loadMsgsWithLock()) {
      nts = 0;
      break;
    }
    bool reselect = false;
    StoreMsg sm;
    uint64_t seq = mb->firstSeq.load();
    const uint64_t lseq = mb->lastSeq.load();
    bool ended = false;
    for (; seq <= lseq; seq++) {
      auto m = mb->cacheLookup(seq, &sm);
      if (!m && m.error() == errDeletedMsg) {
        if (mb->dmap.Exists(seq)) mb->dmap.Delete(seq);
        mb->firstSeq = seq;
        reselect = true;
        continue;
      }
      if (!m) {
        mb->firstSeq = seq;
        reselect = true;
        nts = 0;
        ended = true;
        break;
      }
      // The first survivor supplies firstSeq and firstTs itself, so no search for a new first
      // message is needed.
      if (minAge < sm.ts) {
        mb->firstSeq = sm.Seq;
        mb->firstTs = sm.ts;
        reselect = false;
        nts = sm.ts;
        ended = true;
        break;
      }
      if (mb->msgs > 0) {
        mb->firstSeq = seq;
        // Capped so that the unsigned byte count cannot wrap below zero.
        uint64_t sz = std::min(fileStoreMsgSize(sm.Subj, sm.hdr, sm.Msg), mb->bytes);
        mb->bytes -= sz;
        mb->msgs--;
        reselect = true;
        bytes += sz;
        purged++;
      }
      mb->removeSeqPerSubject(sm.Subj, seq);
      if (sm.Subj.empty() || !psim.Find(sm.Subj)) untrack(1);
      removePerSubject(sm.Subj, wantMarkers && !isMarker(sm.hdr));
    }
    if (!ended) nts = 0;
    if (reselect) mb->selectNextFirst();
    if (mb->msgs == 0) (void)deleteBlock(mb);
    break;
  }
  if (nts > 0) resetAgeChk(nts - minAge);
  if (deleted > 0) {
    for (size_t k = 0; k < deleted && !blks.empty(); k++) {
      bim.erase(blks.front()->index);
      blks.erase(blks.begin());
    }
    lmb = blks.empty() ? nullptr : blks.back();
  }
  state.Msgs = purged >= state.Msgs ? 0 : state.Msgs - purged;
  state.Bytes = bytes >= state.Bytes ? 0 : state.Bytes - bytes;
  selectNextFirst();
  // With every block gone, a tombstone in a fresh block keeps the last sequence and time on disk.
  if (blks.empty() && last.seq > 0) {
    if (auto nb = newMsgBlockForWrite()) (void)writeTombstone(last.seq, last.ts);
    psim.Empty();
    tsl = 0;
  }
  (void)subjectDeleteMarkersAfterOperation(lk, "MaxAge");
  if (purged > 0) dirty++;
  return Error();
}

FileStore::Notification FileStore::subjectDeleteMarkerIfNeeded(
    std::unique_lock<std::shared_mutex>& lk, std::string_view subj, std::string_view reason) {
  const auto sdm = cfg.cfg.SubjectDeleteMarkerTTL;
  if (sdm.count() <= 0 || psim.Find(subj)) return nullptr;
  int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(sdm).count();
  // Whole seconds only: 500 ms truncates to 0 and writes no marker.
  if (ttl <= 0) return nullptr;
  std::string hdr = subjectDeleteMarkerHeader(reason, ttl);
  uint64_t seq = state.LastSeq + 1;
  int64_t ts = now();
  std::string s(subj);
  if (Error err = storeRawMsg(lk, s, bytesOf(hdr), {}, seq, ts, ttl)) return nullptr;
  auto cb = scb;
  auto mcb = sdmcb;
  if (!cb && !mcb) return nullptr;
  uint64_t sz = fileStoreMsgSize(s, bytesOf(hdr), {});
  // Returned, not called, because lk is held here; it owns copies of all it needs and can run
  // later.
  return [cb, mcb, sz, seq, s] {
    if (cb) cb(1, static_cast<int64_t>(sz), seq, s);
    if (mcb) mcb(seq, s);
  };
}

FileStore::Notification FileStore::subjectDeleteMarkersAfterOperation(
    std::unique_lock<std::shared_mutex>& lk, std::string_view reason) {
  if (cfg.cfg.SubjectDeleteMarkerTTL.count() <= 0 || markers.empty()) return nullptr;
  std::vector<Notification> kept;
  // Taken out first, so subjects added while these are being stored wait for a later call.
  auto subjects = std::move(markers);
  markers.clear();
  for (const auto& s : subjects) {
    if (auto n = subjectDeleteMarkerIfNeeded(lk, s, reason)) kept.push_back(std::move(n));
  }
  if (kept.empty()) return nullptr;
  return [kept = std::move(kept)] {
    for (const auto& n : kept) n();
  };
}

}  // namespace wuzoim::filestore
