/*
 * Saves a stream's totals, subject index and block list in index.db, and loads them so that
 * opening need not scan the blocks. The writer encodes under the store's lock, releases it, then
 * writes under a separate file lock; the reader checks the checksum before decoding the fields in
 * the same order. Both add up the blocks and compare the sums with the stream totals. A file that
 * contradicts itself is deleted, while a sound one that the blocks have outrun stays and is
 * reported as a prior state. A timer repeats the write.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <random>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/varint.h"

namespace wuzoim::filestore {

namespace {

constexpr uint8_t fullStateMagic = 11;
// Version 2 entries carry a TTL count for each block; version 1 files are still read, with that
// count taken as 0.
constexpr uint8_t fullStateVersion = 2;
constexpr uint8_t fullStateMinVersion = 1;
constexpr uint64_t maxOptionalState = 1000000;

// The totals the blocks describe, checked against the store's own before a state is trusted.
struct tracked {
  uint64_t msgs = 0, bytes = 0, first = 0, last = 0;

  // A block of sequences 1 to 3 with everything deleted raises last to 3 but leaves first at 0.
  void add(const msgBlock& mb) {
    uint64_t f = mb.firstSeq.load(), l = mb.lastSeq.load();
    // A block of tombstones only holds no first message.
    if (mb.msgs > 0 && (first == 0 || f < first)) first = f;
    if (l > last) last = l;
    msgs += mb.msgs;
    bytes += mb.bytes;
  }
  bool agrees(const StreamState& st) const {
    // An emptied stream keeps its last sequence and starts one past it: last 3 goes with a
    // FirstSeq of 4.
    if (msgs == 0 && last > 0) {
      return st.Msgs == 0 && last == st.LastSeq && st.FirstSeq == last + 1 && bytes == st.Bytes;
    }
    if (first > 1) {
      return msgs == st.Msgs && first == st.FirstSeq && last == st.LastSeq && bytes == st.Bytes;
    }
    // With first at 0 or 1 the stream's own FirstSeq is left out of the comparison.
    return msgs == st.Msgs && last == st.LastSeq && bytes == st.Bytes;
  }
};

// The cause of a state write refused by the file system's permissions.
const Error errStatePermission = Error::New("permission denied");

// A plain create-truncate-write: a write cut short leaves a file whose checksum fails.
Error writeStateFile(const std::string& name, std::span<const uint8_t> data) {
  DiosToken tok;
  auto fail = [&](const char* op, int e) {
    Error err = ErrnoError(op, name, e);
    if (e == EACCES || e == EPERM) return Error::WithCause(err.Text(), errStatePermission);
    return err;
  };
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return fail("write", e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close", errno);
  return Error();
}

// Reads the stream state file, tracking a position that becomes lost at the first bad varint:
// the failing read gives 0 (-1 when signed) and every later one 0.
class stateReader {
 public:
  explicit stateReader(std::span<const uint8_t> b, size_t pos) : b_(b), pos_(pos) {}
  // Once lost, the reader stays lost, so a caller may read a run of fields and test lost() once at
  // the end.
  uint64_t u() {
    if (lost_) return 0;
    auto r = Uvarint(b_.subspan(pos_));
    if (r.n <= 0) {
      lost_ = true;
      return 0;
    }
    pos_ += static_cast<size_t>(r.n);
    return r.value;
  }
  int64_t v() {
    if (lost_) return 0;
    auto r = Varint(b_.subspan(pos_));
    if (r.n <= 0) {
      lost_ = true;
      return -1;
    }
    pos_ += static_cast<size_t>(r.n);
    return r.value;
  }
  bool lost() const { return lost_; }
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  // Checks no bound: pos_ must not pass the end of b_, or left() would wrap to a huge number.
  void skip(size_t n) { pos_ += n; }
  std::span<const uint8_t> rest() const { return b_.subspan(pos_); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_;
  bool lost_ = false;
};

}  // namespace

// Takes mu itself, so the caller must not hold it. force lifts only the size limits: a closed or
// unchanged store still returns success without writing.
Error FileStore::_writeFullState(bool force) {
  std::unique_lock lk(mu);
  if (closed || dirty == 0) return Error();
  narrowSingleSubjects();
  const uint64_t S = static_cast<uint64_t>(psim.Size());
  uint64_t D = 0;
  // Counts the sequences between first and last that hold no message: first 1, last 1000003 and 2
  // messages give 1000001, just over the limit.
  if (state.FirstSeq < state.LastSeq) D = state.LastSeq - state.FirstSeq + 1 - state.Msgs;
  if (!force && (S > maxOptionalState || D > maxOptionalState)) return errStateTooBig;

  int64_t A = adml;
  // Until an earlier write has set the average size of a deleted set, gaps are assumed to cost
  // 1024 bytes a block. A poor guess costs a reallocation and nothing else.
  if (A == 0 && state.LastSeq - state.FirstSeq + 1 - state.Msgs != 0) A = 1024;
  size_t estimate = 108 + static_cast<size_t>(std::max<int64_t>(tsl, 0)) + 40 * S +
                    blks.size() * (80 + static_cast<size_t>(A));
  std::string buf;
  buf.reserve(std::max<size_t>(estimate, 4096));
  buf.push_back(static_cast<char>(fullStateMagic));
  buf.push_back(static_cast<char>(fullStateVersion));
  AppendUvarint(buf, state.Msgs);
  AppendUvarint(buf, state.Bytes);
  AppendUvarint(buf, state.FirstSeq);
  // Block times are stored as differences from this one, which keeps their varints short; the
  // reader adds it back.
  const int64_t baseTime = timestampNormalized(state.FirstTime);
  AppendVarint(buf, baseTime);
  AppendUvarint(buf, state.LastSeq);
  AppendVarint(buf, timestampNormalized(state.LastTime));
  AppendUvarint(buf, S);
  if (S > 0) {
    psim.Match(">", [&](std::string_view subj, psi& p) {
      AppendUvarint(buf, subj.size());
      buf.append(subj);
      AppendUvarint(buf, p.total);
      AppendUvarint(buf, p.fblk);
      // A single message lies in one block, so the last block is left out and the reader copies
      // fblk instead. Both sides must use the same test, or the fields after it shift.
      if (p.total > 1) AppendUvarint(buf, p.lblk);
    });
  }

  AppendUvarint(buf, blks.size());
  tracked tr;
  uint64_t dmapTotal = 0;
  uint32_t lbi = 0;
  std::array<uint8_t, 8> lchk{};
  std::vector<uint8_t> scratch;
  scratch.reserve(8192);
  for (auto& mb : blks) {
    // The last block may need its checksum read from its file, which sets fields of its own.
    std::shared_lock rl(mb->mu, std::defer_lock);
    std::unique_lock wl(mb->mu, std::defer_lock);
    if (mb == lmb) {
      wl.lock();
    } else {
      rl.lock();
    }
    AppendUvarint(buf, mb->index);
    AppendUvarint(buf, mb->bytes);
    AppendUvarint(buf, mb->firstSeq.load());
    AppendVarint(buf, mb->firstTs - baseTime);
    AppendUvarint(buf, mb->lastSeq.load());
    AppendVarint(buf, mb->lastTs - baseTime);
    AppendUvarint(buf, static_cast<uint64_t>(mb->dmap.Size()));
    AppendUvarint(buf, mb->ttls);
    if (mb->dmap.Size() > 0) {
      scratch = mb->dmap.Encode(std::move(scratch));
      buf.append(reinterpret_cast<const char*>(scratch.data()), scratch.size());
      dmapTotal += scratch.size();
    }
    if (mb == lmb) {
      lbi = mb->index;
      mb->ensureLastChecksumLoaded();
      lchk = mb->lchk;
    }
    tr.add(*mb);
  }
  if (dmapTotal > 0) adml = static_cast<int64_t>(dmapTotal / blks.size());
  AppendUvarint(buf, lbi);
  buf.append(reinterpret_cast<const char*>(lchk.data()), lchk.size());
  if (prf) {
    // Sealing comes before the checksum, so the reader can verify the stored bytes before
    // decrypting them. A failure here returns with dirty untouched.
    if (Error err = setupAEK()) return err;
    auto sealed = sealWithAEK(bytesOf(buf));
    if (!sealed) return sealed.error();
    buf = std::move(*sealed);
  }
  hh.Reset();
  hh.Write(bytesOf(buf));
  auto sum = hh.Sum();
  buf.append(reinterpret_cast<const char*>(sum.data()), sum.size());

  // Both values are taken under mu, so changes made during the write stay counted and encoding
  // numbers rise in the order the states were captured.
  const int64_t d0 = dirty;
  const uint64_t encoding = ++wfsEncoded;
  const bool agrees = tr.agrees(state);
  lk.unlock();

  if (!agrees) {
    rebuildState(std::nullopt);
    return errCorruptState;
  }
  {
    // Writes never overlap, and an encoding never replaces one made after it.
    std::lock_guard wl(wfsmu);
    // If encoding 2 was written while 1 waited for the lock, 1 is dropped here and reported as
    // success.
    if (encoding < wfsWritten) return Error();
    // A failed write leaves dirty raised, so the next tick writes again.
    if (Error err = writeStateFile(msgsDir() + "/index.db", bytesOf(buf))) return err;
    wfsWritten = encoding;
  }
  if (Error err = writeTTLState()) return err;
  lk.lock();
  // Subtracts only what was encoded: 5 now with 3 at encoding leaves 2 for the next write.
  // Overlapping writers can take off the same changes twice, hence the floor of 0.
  dirty = dirty > d0 ? dirty - d0 : 0;
  return Error();
}

// Fills got with the header totals as soon as they are decoded, even if a later check fails, so
// the last sequence can survive a stale file. After a late failure psim, blks and state may
// already hold part of the file's contents.
Error FileStore::recoverFullState(StreamState* got) {
  std::unique_lock lk(mu);
  const std::string fn = msgsDir() + "/index.db";
  std::string data;
  {
    DiosToken tok;
    removePurgedTrees(fcfg.StoreDir);
    int fd = ::open(fn.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ErrnoError("open", fn, errno);
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        return ErrnoError("read", fn, e);
      }
      if (n == 0) break;
      data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  auto corrupt = [&] {
    DiosToken tok;
    ::unlink(fn.c_str());
    return errCorruptState;
  };
  if (data.size() < 32) return corrupt();
  auto all = bytesOf(data);
  auto body = all.first(all.size() - 8);
  hh.Reset();
  hh.Write(body);
  auto sum = hh.Sum();
  if (!std::equal(sum.begin(), sum.end(), all.end() - 8)) return corrupt();
  if (prf && recoverAEK().ok() && aek) {
    auto opened = openWithAEK(body);
    if (!opened) return opened.error();
    data = std::move(*opened);
    if (data.size() < 2) return corrupt();
    // The move replaced the bytes that all and body viewed, so both are taken again; the opened
    // text has no checksum at its end.
    all = bytesOf(data);
    body = all;
  }
  if (body[0] != fullStateMagic || body[1] < fullStateMinVersion || body[1] > fullStateVersion) {
    return corrupt();
  }
  const uint8_t version = body[1];
  stateReader r(body, 2);

  StreamState st;
  st.Msgs = r.u();
  st.Bytes = r.u();
  st.FirstSeq = r.u();
  const int64_t baseTime = r.v();
  st.FirstTime = fromNanos(baseTime);
  st.LastSeq = r.u();
  st.LastTime = fromNanos(r.v());
  if (got) *got = st;

  uint64_t numSubjects = r.u();
  if (numSubjects > 0) {
    // Every entry takes at least one byte: a larger count cannot be this file's.
    if (numSubjects > r.left()) return corrupt();
    psim.Empty();
    tsl = 0;
    for (uint64_t k = 0; k < numSubjects; k++) {
      uint64_t len = r.u();
      // A lost reader yields length 0 here, so the remaining rounds do nothing and the test after
      // the blocks rejects the file.
      if (len == 0 || len > static_cast<uint64_t>(INT64_MAX)) continue;
      if (len > r.left()) return corrupt();
      std::string_view subj(reinterpret_cast<const char*>(r.rest().data()),
                            static_cast<size_t>(len));
      if (!isValidSubject(subj, true)) return corrupt();
      r.skip(static_cast<size_t>(len));
      psi p;
      p.total = r.u();
      p.fblk = static_cast<uint32_t>(r.u());
      p.lblk = p.total > 1 ? static_cast<uint32_t>(r.u()) : p.fblk;
      psim.Insert(subj, p);
      tsl += static_cast<int64_t>(len);
    }
  }

  uint64_t numBlocks = r.u();
  // An entry is eight varints, or seven without the TTL count, of at least one byte each. Dividing
  // the bytes left avoids the overflow that multiplying a huge count could cause.
  const size_t minEntry = version >= 2 ? 8 : 7;
  if (numBlocks > r.left() / minEntry) return corrupt();
  tracked tr;
  uint64_t prevLast = 0;
  for (uint64_t k = 0; k < numBlocks; k++) {
    uint32_t index = static_cast<uint32_t>(r.u());
    uint64_t nbytes = r.u();
    uint64_t fseq = r.u();
    int64_t fts = r.v();
    uint64_t lseq = r.u();
    int64_t lts = r.v();
    uint64_t dcount = r.u();
    uint64_t ttls = version >= 2 ? r.u() : 0;
    if (r.lost()) return corrupt();
    auto mb = initMsgBlock(index);
    mb->firstSeq = fseq;
    mb->firstTs = fts + baseTime;
    mb->lastSeq = lseq;
    mb->lastTs = lts + baseTime;
    mb->bytes = nbytes;
    mb->ttls = ttls;
    // Where the file's records begin is not kept: after the block before it, as blocks follow
    // each other, and anywhere for the first.
    mb->fileFirst = k == 0 ? 0 : prevLast + 1;
    prevLast = lseq;
    mb->msgs = lseq + 1 >= fseq ? lseq + 1 - fseq : 0;
    if (dcount > 0) {
      auto d = avl::SequenceSet::Decode(r.rest());
      if (!d) return corrupt();
      mb->dmap = std::move(d->set);
      mb->msgs = mb->msgs > dcount ? mb->msgs - dcount : 0;
      // The encoded set has no length field before it; only Decode can tell where the next entry
      // starts.
      r.skip(d->consumed);
    }
    // A block left without messages is dropped, except the last, which must stay to match lbi
    // below. Each drop raises dirty, so the shorter list gets written later.
    if (mb->msgs > 0 || k + 1 == numBlocks) {
      addMsgBlock(mb);
      tr.add(*mb);
    } else {
      dirty++;
    }
  }
  uint32_t lbi = static_cast<uint32_t>(r.u());
  if (r.lost() || r.left() < 8) return corrupt();
  std::array<uint8_t, 8> lchk;
  std::copy_n(r.rest().begin(), 8, lchk.begin());

  state = st;
  if (!lmb || lmb->index != lbi) return corrupt();

  if (::access(lmb->mfn.c_str(), F_OK) != 0) {
    auto res = lmb->rebuildState();
    addLostData(std::move(res.ld));
    return errPriorState;
  }
  // A different last record means the block changed after the state was written, so the file is
  // out of date but not damaged, and stays.
  if (lmb->lastChecksum() != std::optional(lchk)) return errPriorState;
  // The same last record may end another file of that number (a purge's tombstone for the same
  // sequence); a file smaller than the records the state counts in it is not that state's.
  if (lmb->rbytes < lmb->bytes) return errPriorState;
  {
    DiosToken tok;
    if (DIR* d = ::opendir(msgsDir().c_str())) {
      bool newer = false;
      std::vector<uint64_t> present;
      while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (!n.ends_with(".blk") || n.size() == 4) continue;
        std::string_view num = n.substr(0, n.size() - 4);
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
        if (ec != std::errc() || p != num.data() + num.size()) continue;
        if (v > lbi) newer = true;
        present.push_back(v);
      }
      ::closedir(d);
      if (newer) return errPriorState;
      // A block removed since the state was written takes its records' removal with it: the
      // state still counts them.
      std::sort(present.begin(), present.end());
      for (auto& mb : blks) {
        if (!std::binary_search(present.begin(), present.end(), mb->index)) return errPriorState;
      }
    }
  }
  // Comes after the tests for a stale file, since a mismatch here deletes the file.
  if (!tr.agrees(state)) return corrupt();
  lmb->lchk = lchk;
  uint64_t indexed = 0;
  psim.IterFast([&](std::string_view, psi& p) {
    indexed += p.total;
    return true;
  });
  untracked = state.Msgs > indexed ? state.Msgs - indexed : 0;
  return Error();
}

void FileStore::flushStreamStateLoop() {
  std::mt19937_64 rng(std::random_device{}());
  // Falls between 0 and 30 seconds and is added to the period itself, so each store writes every
  // 120 to 150 seconds and stores opened together drift apart.
  auto jitter = std::chrono::nanoseconds(static_cast<int64_t>(
      rng() % static_cast<uint64_t>(std::chrono::nanoseconds(std::chrono::seconds(30)).count())));
  stateTmr = platform::sched::Scheduler::Default().Every(
      std::chrono::seconds(120) + jitter, guarded([](FileStore& fs) {
        Error err = fs._writeFullState(false);
        // Other errors are left to the next tick, as dirty stays raised; a refused permission
        // would likely repeat, so it stops the timer when srv_ is set.
        if (fs.srv_ && platform::error::Is(err, errStatePermission)) {
          if (auto t = fs.stateTmr) t->Stop();
        }
      }));
}

}  // namespace wuzoim::filestore
