/*
 * Tests expiry by age and by TTL, delete markers, filtered lookups, the sync timer and
 * asynchronous flushing, mostly against real stores in temporary directories. Time is steered
 * through the now, after and sleep hooks of the store's configuration, and messages are stored
 * with chosen timestamps, so no test has to wait for an expiry. Recovery is tested by closing a
 * store, removing or damaging its saved state files and opening the same directory again, which
 * makes the store rebuild that state from its blocks.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"
#include "wuzoim/filestore/thw.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::ReadFile;
using testing::Rec;
using testing::WriteFile;
namespace fsys = std::filesystem;

const std::string kName = "db-global";
constexpr int64_t kSec = 1'000'000'000;

std::string Hex(const std::string& b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(HashWheel, BytesSlotsAndExpiry) {
  HashWheel w;
  // An empty wheel is just its 17-byte header: a version byte, an eight-byte entry count and the
  // eight-byte sequence passed to Encode, low byte first, so 42 shows as 2A.
  EXPECT_EQ(Hex(w.Encode(42)), "01 00 00 00 00 00 00 00 00 2A 00 00 00 00 00 00 00");
  ASSERT_TRUE(w.Add(5, kSec).ok());
  // The expiry is a zigzag varint, so 1,000,000,000 is written as 2,000,000,000 in five bytes; the
  // sequence 5 follows in one.
  EXPECT_EQ(Hex(w.Encode(42).substr(HashWheel::headerLen)), "80 A8 D6 B9 07 05");
  // Fractions of a second are dropped and the seconds wrap at 4096 slots: 5000 - 4096 = 904. Times
  // 4096 seconds apart therefore share a slot.
  EXPECT_EQ(HashWheel::getPosition(5000 * kSec + kSec / 5), 904u);
  EXPECT_EQ(HashWheel::getPosition(7 * kSec), HashWheel::getPosition((7 + 4096) * kSec));
  ASSERT_TRUE(w.Add(5, kSec + 10).ok());  // same slot: one entry, the later value
  EXPECT_EQ(w.Count(), 1u);

  HashWheel d;
  std::string enc = w.Encode(9);
  // One byte short of the header, so it fails before the version is looked at.
  EXPECT_EQ(d.Decode(bytesOf(enc.substr(0, 16))).error().Text(), "short buffer");
  std::string v2 = enc;
  v2[0] = 2;
  EXPECT_EQ(d.Decode(bytesOf(v2)).error().Text(), "thw: encoded version not known");
  std::string two = enc;
  // Raises the entry count to 2 while the data holds one. The entry read before the data runs out
  // stays in the wheel, hence the count of 1 after the failure.
  two[1] = 2;
  EXPECT_EQ(d.Decode(bytesOf(two)).error().Text(), "unexpected EOF");
  EXPECT_EQ(d.Count(), 1u);
  EXPECT_EQ(d.Decode(bytesOf(enc)).value(), 9u);

  HashWheel e;
  const int64_t now = 1'700'000'000 * kSec;
  (void)e.Add(1, now - 3 * kSec);
  (void)e.Add(2, now + 10 * kSec);
  std::vector<uint64_t> got;
  // At four seconds before now, the entry due three seconds before now still lies ahead, so
  // nothing may be reported.
  e.ExpireTasks(now - 4 * kSec, [&](uint64_t s, int64_t) { got.push_back(s); });
  EXPECT_TRUE(got.empty());
  e.ExpireTasks(now, [&](uint64_t s, int64_t) { got.push_back(s); });
  EXPECT_EQ(got, std::vector<uint64_t>{1});
  EXPECT_EQ(e.Lowest(), now + 10 * kSec);
}

TEST(Markers, HeaderText) {
  EXPECT_EQ(subjectDeleteMarkerHeader("MaxAge", 30),
            "MLOG/1.0\r\nMlog-Marker-Reason: MaxAge\r\nMlog-TTL: 30s\r\n\r\n");
  EXPECT_NE(subjectDeleteMarkerHeader("Purge", 90).find("Mlog-TTL: 1m30s\r\n"), std::string::npos);
  EXPECT_NE(subjectDeleteMarkerHeader("Purge", 3600).find("1h0m0s"), std::string::npos);
  // Hours are the largest unit, so a full day stays 24h.
  EXPECT_NE(subjectDeleteMarkerHeader("Purge", 86400).find("24h0m0s"), std::string::npos);
}

// The time sits behind a shared pointer so that the now hook can hold its own reference, and it is
// atomic because the store may read it from another thread while a test moves it.
struct Clock {
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(0);
};

// Overrides the directory, cipher and name whatever the caller set. A failed open is recorded and
// gives null, so callers assert on the result before using it.
std::shared_ptr<FileStore> Open(const std::string& dir, StreamConfig sc, FileStoreConfig fc = {}) {
  fc.StoreDir = dir;
  fc.Cipher = NoCipher;
  sc.Name = kName;
  auto fs = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().Text());
  return fs ? *fs : nullptr;
}

// Takes the store's lock because storeRawMsg expects it to be held. Sequence 0 lets the store
// assign the next one. The TTL is passed separately from the header, so a test that wants both
// must give both.
Error Store(FileStore& fs, std::string subj, std::string hdr, std::string msg, int64_t ts,
            int64_t ttl = 0) {
  std::unique_lock lk(fs.mu);
  return fs.storeRawMsg(lk, subj, bytesOf(hdr), bytesOf(msg), 0, ts, ttl);
}

const std::string kTTL30 = "MLOG/1.0\r\nMlog-TTL: 30\r\n\r\n";

TEST(Expiry, MaxAgeKeepsNeverAndRearms) {
  Clock c;
  const int64_t base = 1'700'000'000 * kSec;
  c.t->store(base);
  FileStoreConfig fc;
  fc.now = [t = c.t] { return t->load(); };
  StreamConfig sc;
  sc.Subjects = {">"};
  sc.MaxAge = std::chrono::hours(1);
  auto fs = Open(platform::testenv::TempDir("age"), sc, fc);
  ASSERT_TRUE(fs);
  ASSERT_TRUE(Store(*fs, "a", "", "old", base).ok());
  ASSERT_TRUE(Store(*fs, "b", "MLOG/1.0\r\nMlog-TTL: never\r\n\r\n", "keep", base).ok());
  ASSERT_TRUE(Store(*fs, "c", "", "young", base + 30 * 60 * kSec).ok());
  // Messages 1 and 2 are now 61 minutes old and past the one-hour limit, but 2 is marked never;
  // message 3 is 31 minutes old.
  c.t->store(base + 61 * 60 * kSec);
  fs->expireMsgs();
  StoreMsg sm;
  EXPECT_FALSE(fs->msgForSeq(1, &sm).has_value());
  EXPECT_TRUE(fs->msgForSeq(2, &sm).has_value());
  EXPECT_TRUE(fs->msgForSeq(3, &sm).has_value());
  // The next run comes when the third message turns one hour old: 29 minutes on.
  EXPECT_EQ(fs->ageFireIn, std::chrono::minutes(29));
}

TEST(Expiry, AgeTimerDelays) {
  Clock c;
  const int64_t base = 1'700'000'000 * kSec;
  c.t->store(base);
  FileStoreConfig fc;
  fc.now = [t = c.t] { return t->load(); };
  StreamConfig sc;
  sc.AllowMsgTTL = true;
  auto fs = Open(platform::testenv::TempDir("agechk"), sc, fc);
  ASSERT_TRUE(fs);
  std::unique_lock lk(fs->mu);
  (void)fs->ttls->Add(1, base + kSec / 10);
  // The entry is due in 100 ms, but the delay has a floor of 250 ms.
  fs->resetAgeChk(0);
  EXPECT_EQ(fs->ageFireIn, std::chrono::milliseconds(250));
  fs->cfg.cfg.MaxAge = std::chrono::hours(1);
  (void)fs->ttls->Add(2, base + 10 * kSec);
  // A fresh wheel drops the entry due in 100 ms, which would otherwise still decide the delay.
  // What remains is due in 10 seconds, well before the one-hour age limit.
  fs->ttls = NewHashWheel();
  (void)fs->ttls->Add(2, base + 10 * kSec);
  fs->resetAgeChk(0);
  EXPECT_EQ(fs->ageFireIn, std::chrono::seconds(10));
  // With neither an age limit nor a TTL entry there is nothing to wait for, so the timer must be
  // gone.
  fs->cfg.cfg.MaxAge = Duration(0);
  fs->ttls = NewHashWheel();
  fs->resetAgeChk(0);
  EXPECT_EQ(fs->ageChk, nullptr);
}

TEST(Expiry, WheelRestoredFromFileAndByScan) {
  // Expiries an hour ahead of the real clock: the age timer the wheel starts finds none due.
  const int64_t base = nowNanos() + 3600 * kSec;
  auto dir = platform::testenv::TempDir("thw");
  StreamConfig sc;
  sc.AllowMsgTTL = true;
  {
    auto fs = Open(dir, sc);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(Store(*fs, "a", kTTL30, "x", base, 30).ok());
    ASSERT_TRUE(Store(*fs, "a", "", "y", base).ok());
    ASSERT_TRUE(fs->_writeFullState(true).ok());
    EXPECT_TRUE(fsys::exists(dir + "/msgs/thw.db"));
  }
  // All three ways must give the same wheel. With the file present it is decoded; when it is
  // missing or damaged, the messages are scanned, and only the one with a TTL header may be added.
  for (const char* how : {"file", "missing", "damaged"}) {
    if (std::string(how) == "missing") fsys::remove(dir + "/msgs/thw.db");
    // At 18 bytes this is longer than the header, so it is the unknown version 2 that gets it
    // rejected, not its length.
    if (std::string(how) == "damaged") WriteFile(dir + "/msgs/thw.db", "\x02garbage-garbage-x");
    auto fs = Open(dir, sc);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(fs->ttls);
    EXPECT_EQ(fs->ttls->Count(), 1u) << how;
    EXPECT_EQ(fs->ttls->Lowest(), base + 30 * kSec) << how;
  }
}

TEST(Expiry, BlockRebuildFillsWheel) {
  // Without the state file the blocks are rebuilt from their records; with no subjects tracked
  // nothing indexes them, so only the rebuild can tell the TTL scan which blocks to read.
  Clock c;
  const int64_t base = 1'700'000'000 * kSec;
  c.t->store(base);
  FileStoreConfig fc;
  fc.now = [t = c.t] { return t->load(); };
  auto dir = platform::testenv::TempDir("thwrebuild");
  StreamConfig sc;
  sc.AllowMsgTTL = true;
  {
    auto fs = Open(dir, sc, fc);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(Store(*fs, "a", kTTL30, "x", base, 30).ok());
    ASSERT_TRUE(Store(*fs, "b", "", "y", base).ok());
    ASSERT_TRUE(Store(*fs, "c", "MLOG/1.0\r\nMlog-TTL: 1m\r\n\r\n", "z", base, 60).ok());
    ASSERT_TRUE(fs->_writeFullState(true).ok());
  }
  fsys::remove(dir + "/msgs/thw.db");
  fsys::remove(dir + "/msgs/index.db");
  auto fs = Open(dir, sc, fc);
  ASSERT_TRUE(fs);
  ASSERT_TRUE(fs->ttls);
  EXPECT_EQ(fs->ttls->Count(), 2u);
  EXPECT_EQ(fs->ttls->Lowest(), base + 30 * kSec);
  // One second past the first TTL: message 1 goes, while message 3 has 29 seconds left.
  c.t->store(base + 31 * kSec);
  fs->expireMsgs();
  {
    // Scoped so that the lock is released before the next expireMsgs, which takes it exclusively
    // and would otherwise deadlock.
    std::shared_lock lk(fs->mu);
    EXPECT_EQ(fs->state.Msgs, 2u);
    EXPECT_EQ(fs->state.FirstSeq, 2u);
  }
  c.t->store(base + 61 * kSec);
  fs->expireMsgs();
  std::shared_lock lk(fs->mu);
  EXPECT_EQ(fs->state.Msgs, 1u);
  // Removing the newest message does not lower LastSeq, so its sequence is not used again.
  EXPECT_EQ(fs->state.LastSeq, 3u);
  EXPECT_EQ(fs->ttls->Count(), 0u);
}

TEST(Markers, LimitRemovalOfLastMessageWritesOne) {
  const int64_t base = 1'700'000'000 * kSec;
  // The two values lie on either side of the one-second minimum: 30 seconds yields a marker, while
  // 500 ms becomes 0 whole seconds and yields none.
  for (auto ttl : {Duration(std::chrono::seconds(30)), Duration(std::chrono::milliseconds(500))}) {
    StreamConfig sc;
    sc.Subjects = {">"};
    sc.SubjectDeleteMarkerTTL = ttl;
    auto fs = Open(platform::testenv::TempDir("marker"), sc);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(Store(*fs, "a", "", "1", base).ok());
    {
      std::unique_lock lk(fs->mu);
      ASSERT_TRUE(fs->removeMsgViaLimits(lk, 1).value());
    }
    if (ttl < std::chrono::seconds(1)) {
      EXPECT_EQ(fs->State().LastSeq, 1u);
      continue;
    }
    StoreMsg sm;
    // The marker takes the sequence right after the removed message and keeps its subject, with
    // the details in the header and an empty body.
    auto m = fs->msgForSeq(2, &sm);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(sm.Subj, "a");
    EXPECT_EQ(std::string(sm.hdr.begin(), sm.hdr.end()),
              "MLOG/1.0\r\nMlog-Marker-Reason: MaxAge\r\nMlog-TTL: 30s\r\n\r\n");
    EXPECT_TRUE(sm.Msg.empty());
    // The marker's own removal writes none.
    std::unique_lock lk(fs->mu);
    ASSERT_TRUE(fs->removeMsgViaLimits(lk, 2).value());
    EXPECT_EQ(fs->state.LastSeq, 2u);
  }
}

TEST(Store, SequencesAndPerSubjectLimit) {
  StreamConfig sc;
  sc.Subjects = {">"};
  sc.MaxMsgsPer = 2;
  auto fs = Open(platform::testenv::TempDir("storeraw"), sc);
  ASSERT_TRUE(fs);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Store(*fs, "a", "", "m", 1000 + i).ok());
  // The third message exceeds the limit of two for its subject, so message 1 is dropped and the
  // store now begins at 2.
  EXPECT_EQ(fs->psim.Find("a")->total, 2u);
  EXPECT_EQ(fs->State().FirstSeq, 2u);
  std::unique_lock lk(fs->mu);
  // The next sequence is 4. An explicit sequence has to match it exactly, so 9 is refused and 4
  // accepted.
  EXPECT_EQ(fs->storeRawMsg(lk, "a", {}, {}, 9, 1, 0), ErrSequenceMismatch);
  EXPECT_TRUE(fs->storeRawMsg(lk, "b", {}, {}, 4, 1, 0).ok());
}

TEST(Filtered, LoadNextMsg) {
  StreamConfig sc;
  sc.Subjects = {">"};
  auto dir = platform::testenv::TempDir("next");
  auto fs = Open(dir, sc);
  ASSERT_TRUE(fs);
  // Subject a gets the odd sequences 1, 3 and 5, subject b the even ones 2, 4 and 6.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(Store(*fs, i % 2 ? "b" : "a", "", "m", 1000).ok());
  StoreMsg sm;
  auto n = fs->LoadNextMsg(">", true, 0, &sm);
  ASSERT_TRUE(n.err.ok());
  EXPECT_EQ(n.seq, 1u);
  n = fs->LoadNextMsg("b", false, 3, &sm);
  ASSERT_TRUE(n.err.ok());
  EXPECT_EQ(n.seq, 4u);
  n = fs->LoadNextMsg(">", true, 7, &sm);
  // Starting beyond the end reports the last sequence, 6, along with the error.
  EXPECT_EQ(n.err, ErrStoreEOF);
  EXPECT_EQ(n.seq, 6u);
  auto p = fs->blks.back()->filteredPending("a", false, 0);
  EXPECT_EQ(p.total, 3u);
  EXPECT_EQ(p.first, 1u);
  EXPECT_EQ(p.last, 5u);
  // From sequence 2 on, a has only 3 and 5 left.
  p = fs->blks.back()->filteredPending("a", false, 2);
  EXPECT_EQ(p.total, 2u);
  EXPECT_EQ(p.first, 3u);
  // The wildcard needs at least one more token after the dot, so plain a does not match.
  p = fs->blks.back()->filteredPending("a.>", true, 0);
  EXPECT_EQ(p.total, 0u);
}

TEST(SyncTimer, FirstRunInTheSecondHalfOfTheIntervalThenEveryInterval) {
  std::vector<Duration> asked;
  for (int i = 0; i < 16; i++) {
    auto dir = platform::testenv::TempDir("synctimer");
    // Declared before the store, and so destroyed after it, because the hook writes to them
    // through references.
    std::function<void()> run;
    std::shared_ptr<Timer> tmr;
    FileStoreConfig fc;
    fc.SyncInterval = std::chrono::minutes(2);
    fc.after = [&](Duration d, std::function<void()> fn) {
      asked.push_back(d);
      run = std::move(fn);
      // The store gets an idle timer: the test starts the sync itself through run and can later
      // ask whether the timer was armed.
      tmr = platform::sched::Scheduler::Default().NewTimer([] {});
      return tmr;
    };
    auto fs = Open(dir, {}, fc);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(run);
    EXPECT_GE(asked.back(), std::chrono::minutes(1));
    EXPECT_LT(asked.back(), std::chrono::minutes(2));
    ASSERT_TRUE(Store(*fs, "", "", "x", 1000).ok());
    EXPECT_TRUE(fs->lmb->needSync);
    run();
    EXPECT_FALSE(fs->lmb->needSync);
    EXPECT_TRUE(tmr->Stop());  // re-armed by the run
  }
  // The first run is spread over the half, not fixed.
  EXPECT_NE(*std::min_element(asked.begin(), asked.end()),
            *std::max_element(asked.begin(), asked.end()));
}

TEST(AsyncFlush, CoalescesAndReopensWithEveryRecord) {
  auto dir = platform::testenv::TempDir("async");
  std::vector<Duration> sleeps;
  std::mutex smu;
  FileStoreConfig fc;
  fc.AsyncFlush = true;
  // The flushing may sleep on a thread of its own, so the recorded delays are guarded by a mutex.
  fc.sleep = [&](Duration d) {
    std::lock_guard g(smu);
    sleeps.push_back(d);
  };
  {
    auto fs = Open(dir, {}, fc);
    ASSERT_TRUE(fs);
    for (int i = 0; i < 200; i++) ASSERT_TRUE(Store(*fs, "", "", std::string(100, 'x'), 1000).ok());
    // A burst of 16 KiB is flushed without sleeping.
    ASSERT_TRUE(Store(*fs, "", "", std::string(17000, 'y'), 1000).ok());
    ASSERT_TRUE(fs->lmb->flushPendingMsgs().ok());
    EXPECT_EQ(fs->lmb->pendingWriteSize(), 0u);
    fs.reset();
  }
  {
    std::lock_guard g(smu);
    for (auto d : sleeps) EXPECT_LE(d, std::chrono::milliseconds(8));
  }
  // Without the saved state the reopened store must count what really reached the block files: 200
  // small records and the large one.
  fsys::remove(dir + "/msgs/index.db");
  auto fs = Open(dir, {});
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->State().Msgs, 201u);
  EXPECT_FALSE(fs->lostData().has_value());
}

TEST(AsyncFlush, FailedWriteKeepsBytesAndRetries) {
  auto dir = platform::testenv::TempDir("asyncfail");
  FileStoreConfig fc;
  fc.AsyncFlush = true;
  // Returning at once keeps the retries from slowing the test down.
  fc.sleep = [](Duration) {};
  auto fs = Open(dir, {}, fc);
  ASSERT_TRUE(fs);
  ASSERT_TRUE(Store(*fs, "", "", "first", 1000).ok());
  ASSERT_TRUE(fs->lmb->flushPendingMsgs().ok());
  auto mb = fs->lmb;
  int rw;
  {
    // Writes through the block's handle fail from here on.
    std::unique_lock bl(mb->mu);
    // A duplicate keeps the writable file open while dup2 puts a read-only one under the same
    // descriptor number. The block goes on using its handle unaware, and its writes fail.
    rw = ::dup(mb->mfd);
    int ro = ::open(mb->mfn.c_str(), O_RDONLY);
    ::dup2(ro, mb->mfd);
    ::close(ro);
  }
  // Storing still succeeds, since it only queues the record; the failure shows when the flush
  // tries to write it.
  ASSERT_TRUE(Store(*fs, "", "", "second", 1000).ok());
  EXPECT_FALSE(mb->flushPendingMsgs().ok());
  EXPECT_GT(mb->pendingWriteSize(), 0u);
  {
    std::unique_lock bl(mb->mu);
    EXPECT_TRUE(mb->werr);
    EXPECT_FALSE(mb->dirtyCloseWithRemove(false).ok());  // keeps the unwritten bytes
    ::dup2(rw, mb->mfd);
    ::close(rw);
  }
  ASSERT_TRUE(Store(*fs, "", "", "third", 1000).ok());
  // With the writable file back in place, one flush has to write both the retained second record
  // and the third.
  ASSERT_TRUE(mb->flushPendingMsgs().ok());
  fs.reset();
  fsys::remove(dir + "/msgs/index.db");
  fs = Open(dir, {});
  ASSERT_TRUE(fs);
  // Three messages after a rebuild from the blocks show that the failed write neither lost nor
  // doubled a record.
  EXPECT_EQ(fs->State().Msgs, 3u);
}

}  // namespace
}  // namespace wuzoim::filestore
