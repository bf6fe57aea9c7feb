/*
 * Builds block files on disk, opens a store over them and checks which sequences still read back,
 * how the first and last sequence move, and which files remain after removals, compaction, purges
 * and limits applied at opening. Seqs makes the records, StoreWith writes them without a state
 * file, Open loads the store and ExpectLive compares it with the expected survivors. Several tests
 * then drop the handle, delete msgs/index.db and open again, so that the result has to come from
 * the block files. The two Crash tests are a pair: the parent re-executes this binary to run the
 * child, which is killed in the middle of a compaction.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/blockfile_fixture.h"
#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {
namespace {

using testing::Block;
using testing::ReadFile;
using testing::Rec;
using testing::WriteFile;
namespace fsys = std::filesystem;

// StoreWith builds the blocks under this name and Open uses it as the stream name, so both sides
// have to take it from here.
const std::string kName = "db-global";

// Both ends are included. The body follows from the sequence (7 gives "body-7"), which lets
// ExpectLive check content without keeping the records.
std::vector<Rec> Seqs(uint64_t from, uint64_t to, std::string subj = "") {
  std::vector<Rec> out;
  for (uint64_t s = from; s <= to; s++) out.push_back({s, subj, "", "body-" + std::to_string(s)});
  return out;
}

std::string StoreWith(const std::map<uint32_t, std::vector<Rec>>& blocks) {
  std::string dir = platform::testenv::TempDir("remove");
  fsys::create_directories(dir + "/msgs");
  for (const auto& [index, recs] : blocks) {
    WriteFile(dir + "/msgs/" + std::to_string(index) + ".blk", Block(kName, index, recs));
  }
  return dir;
}

// Overwrites the directory, cipher and name in the configs passed in. A failed opening is recorded
// as a non-fatal failure and gives nullptr, so callers must assert on the handle before using it.
std::shared_ptr<FileStore> Open(const std::string& dir, StreamConfig sc = {},
                                FileStoreConfig fc = {}) {
  fc.StoreDir = dir;
  fc.Cipher = NoCipher;
  sc.Name = kName;
  auto fs = NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  EXPECT_TRUE(fs.has_value()) << (fs ? "" : fs.error().Text());
  return fs ? *fs : nullptr;
}

// Hands removeMsg a lock that is not yet held, so the caller must not hold fs.mu.
Result<bool> Remove(FileStore& fs, uint64_t seq, bool secure = false) {
  std::unique_lock lk(fs.mu, std::defer_lock);
  return fs.removeMsg(lk, seq, secure, true, true);
}

// Every sequence of want reads back; every other one up to last answers "no message found".
void ExpectLive(FileStore& fs, std::vector<uint64_t> want, uint64_t last) {
  StoreMsg sm;
  for (uint64_t s = 1; s <= last; s++) {
    auto m = fs.msgForSeq(s, &sm);
    bool live = std::find(want.begin(), want.end(), s) != want.end();
    EXPECT_EQ(m.has_value(), live) << "seq " << s;
    if (live && m) {
      EXPECT_EQ(std::string(sm.Msg.begin(), sm.Msg.end()), "body-" + std::to_string(s));
    }
  }
  // The loop cannot see a record above last, or one counted but unreadable; the total catches
  // both.
  EXPECT_EQ(fs.State().Msgs, want.size());
}

TEST(Remove, EdgeCases) {
  auto dir = StoreWith({{1, Seqs(1, 10)}, {2, Seqs(11, 12)}});
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(Remove(*fs, 0).error(), ErrStoreMsgNotFound);
  EXPECT_EQ(Remove(*fs, 13).error(), ErrStoreEOF);
  // The first of a block whose next two are already deleted moves first by three.
  ASSERT_TRUE(Remove(*fs, 2).value());
  ASSERT_TRUE(Remove(*fs, 3).value());
  // A sequence already deleted inside the block's range gives false, not an error. Once the first
  // sequence has moved past it, the same kind of call gives ErrStoreMsgNotFound, as the second
  // removal of 1 shows below.
  EXPECT_FALSE(Remove(*fs, 3).value());
  auto mb = fs->blks.front();
  EXPECT_EQ(mb->dmap.Size(), 2u);
  ASSERT_TRUE(Remove(*fs, 1).value());
  EXPECT_EQ(mb->firstSeq.load(), 4u);
  // dmap held 2 and 3 while 1 was still the first; when the first moves to 4, both entries lie
  // below it and leave the map.
  EXPECT_EQ(mb->dmap.Size(), 0u);
  EXPECT_EQ(fs->State().FirstSeq, 4u);
  EXPECT_EQ(Remove(*fs, 1).error(), ErrStoreMsgNotFound);
  // The only messages of the last block: its file goes, a new block carries a tombstone.
  ASSERT_TRUE(Remove(*fs, 11).value());
  ASSERT_TRUE(Remove(*fs, 12).value());
  EXPECT_FALSE(fsys::exists(dir + "/msgs/2.blk"));
  EXPECT_TRUE(fsys::exists(dir + "/msgs/3.blk"));
  EXPECT_EQ(fs->State().LastSeq, 12u);
  // Limit removals write no tombstones: the state file carries them across a restart.
  ASSERT_TRUE(fs->_writeFullState(true).ok());
  // Without this reset, the assignment below would run Open while the old handle still had the
  // directory open.
  fs.reset();
  fs = Open(dir);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->State().LastSeq, 12u);
  ExpectLive(*fs, {4, 5, 6, 7, 8, 9, 10}, 12);
}

TEST(Remove, SecureEraseOverwritesRecordPlainAndCompressed) {
  for (bool compressed : {false, true}) {
    auto dir = StoreWith({{1, Seqs(1, 10)}, {2, Seqs(11, 12)}});
    FileStoreConfig fc;
    fc.Compression = compressed ? S2Compression : NoCompression;
    auto fs = Open(dir, {}, fc);
    ASSERT_TRUE(fs);
    // The compressed round rewrites block 1 explicitly, under the block's lock, so that the erase
    // works on a compressed file. The lock is released before Remove runs.
    if (compressed) {
      std::unique_lock bl(fs->blks.front()->mu);
      ASSERT_TRUE(recompressOnDiskIfNeeded(*fs->blks.front(), S2Compression).ok());
    }
    ASSERT_TRUE(Remove(*fs, 5, true).value());
    fs.reset();
    // A byte search only means something on the plain file. Block 1 ends at 10, so no other body
    // contains "body-5"; the compressed round relies on the reopening below.
    if (!compressed) {
      EXPECT_EQ(ReadFile(dir + "/msgs/1.blk").find("body-5"), std::string::npos);
    }
    // Reopened without the state file: the erased record reads as deleted, the others stay.
    fsys::remove(dir + "/msgs/index.db");
    fs = Open(dir, {}, fc);
    ASSERT_TRUE(fs);
    ExpectLive(*fs, {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12}, 12);
  }
}

TEST(Compact, DropsDeadKeepsFloorTombstonesAndNoCompact) {
  // Block 1 starts at 20 and carries tombstones for 5, 15 and 25.
  std::vector<Rec> recs = {{5, "", "", "", 1, true}, {15, "", "", "", 1, true}};
  for (auto& r : Seqs(20, 30)) recs.push_back(r);
  recs.push_back({25, "", "", "", 1, true});
  auto dir = StoreWith({{1, recs}, {2, Seqs(31, 31)}});
  auto fs = Open(dir);
  ASSERT_TRUE(fs);
  auto mb = fs->blks.front();
  {
    std::unique_lock bl(mb->mu);
    uint64_t before = ReadFile(dir + "/msgs/1.blk").size();
    mb->compactWithFloor(10);
    // 37 bytes is the record of 25, whose body "body-25" takes 7 of them.
    std::string after = ReadFile(dir + "/msgs/1.blk");
    // The tombstone for 25 (at or after the first), the one below the floor, and the record
    // of 25, which that tombstone removed at opening, go; the tombstone for 15 stays.
    EXPECT_EQ(after.size(), before - 2 * emptyRecordLen - 37);
    // A pass that shrank the file leaves noCompact unset; the second one, with the same floor,
    // finds nothing to drop and sets it.
    EXPECT_FALSE(mb->noCompact);
    mb->compactWithFloor(10);
    EXPECT_TRUE(mb->noCompact) << mb->rbytes;
    EXPECT_EQ(mb->rbytes, after.size());
  }
  // Keeps 20 and 30, the ends of the block, so the removals only make holes inside it. 25 is
  // already gone and gives false.
  for (uint64_t s = 21; s <= 29; s++) {
    std::unique_lock lk(fs->mu);
    ASSERT_EQ(fs->removeMsgViaLimits(lk, s).value(), s != 25);
  }
  {
    std::unique_lock bl(mb->mu);
    mb->compact();
    // The ten records live before the removals took 370 bytes; 20 and 30 take 74. A bound of 240
    // therefore holds only if removed records really left the block.
    EXPECT_LT(mb->rbytes, 4 * 60u);
  }
  ExpectLive(*fs, {20, 30, 31}, 31);
}

TEST(Purge, NumberingAndTombstones) {
  struct Case {
    // With fseq 0 numbering goes on after the last record: 100 gives first 101, last 100.
    // Otherwise fseq becomes the first and the last is one below it: 500 gives 499.
    uint64_t last, fseq, wantFirst, wantLast;
  } cases[] = {{100, 0, 101, 100}, {100, 500, 500, 499}, {1, 0, 2, 1}};
  for (auto c : cases) {
    auto dir = StoreWith({{1, Seqs(1, c.last)}});
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    auto n = fs->purge(c.fseq);
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(*n, c.last);
    auto st = fs->State();
    EXPECT_EQ(st.Msgs, 0u);
    EXPECT_EQ(st.FirstSeq, c.wantFirst);
    EXPECT_EQ(st.LastSeq, c.wantLast);
    fs.reset();
    // The numbering survives a restart without the state file: the tombstone carries it.
    fsys::remove(dir + "/msgs/index.db");
    fs = Open(dir);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->State().LastSeq, c.wantLast);
  }
}

TEST(Opening, LimitsAgeAndFirstSeq) {
  {
    auto dir = StoreWith({{1, Seqs(1, 8)}});
    StreamConfig sc;
    sc.MaxMsgs = 5;
    auto fs = Open(dir, sc);
    ASSERT_TRUE(fs);
    // Eight records with a limit of five lose the oldest three, so the first is 4.
    EXPECT_EQ(fs->State().FirstSeq, 4u);
    ExpectLive(*fs, {4, 5, 6, 7, 8}, 8);
  }
  {
    // Timestamps of the fixture are a few microseconds after the epoch: all old.
    auto dir = StoreWith({{1, Seqs(1, 4, "a")}, {2, Seqs(5, 6, "b")}});
    StreamConfig sc;
    sc.MaxAge = std::chrono::hours(1);
    auto fs = Open(dir, sc);
    ASSERT_TRUE(fs);
    auto st = fs->State();
    EXPECT_EQ(st.Msgs, 0u);
    EXPECT_EQ(st.LastSeq, 6u);
    EXPECT_EQ(st.FirstSeq, 7u);
    EXPECT_EQ(fs->psim.Size(), 0u);
    EXPECT_FALSE(fsys::exists(dir + "/msgs/2.blk"));
    fs.reset();
    fsys::remove(dir + "/msgs/index.db");
    // Opened without MaxAge or a state file, and block 2 is gone: the last sequence 6 must come
    // from what the expiry left in the block files.
    fs = Open(dir);
    ASSERT_TRUE(fs);
    EXPECT_EQ(fs->State().LastSeq, 6u);
  }
  {
    auto dir = StoreWith({{1, Seqs(1, 8)}});
    StreamConfig sc;
    sc.FirstSeq = 500;
    auto fs = Open(dir, sc);
    ASSERT_TRUE(fs);
    auto st = fs->State();
    // A configured first sequence above everything stored discards all eight records and leaves
    // the same numbering as a purge to 500.
    EXPECT_EQ(st.Msgs, 0u);
    EXPECT_EQ(st.FirstSeq, 500u);
    EXPECT_EQ(st.LastSeq, 499u);
  }
}

TEST(Opening, BytesDiscardAndPerSubjectLimits) {
  // Two subjects of four records each; every record is the same size.
  const uint64_t rl = fileStoreMsgSize("a", {}, bytesOf("body-1"));
  struct Case {
    const char* name;
    // 0 means no limit.
    int64_t maxMsgs, maxBytes, maxPer;
    DiscardPolicy discard;
    // Ascending and not empty, since front() is also the expected first sequence.
    std::vector<uint64_t> want;
  };
  // The per-subject limit trims at opening under both discard policies: a holds 1 to 4 and b holds
  // 5 to 8, so a limit of 2 keeps 3, 4 and 7, 8.
  const std::vector<Case> cases = {
      {"MaxBytes removes the oldest",
       0,
       static_cast<int64_t>(5 * rl),
       0,
       DiscardOld,
       {4, 5, 6, 7, 8}},
      {"MaxBytes just above the total",
       0,
       static_cast<int64_t>(8 * rl),
       0,
       DiscardOld,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      // Under DiscardNew a limit refuses new writes; opening removes nothing.
      {"MaxBytes DiscardNew",
       0,
       static_cast<int64_t>(5 * rl),
       0,
       DiscardNew,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"MaxMsgs DiscardNew", 5, 0, 0, DiscardNew, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"MaxMsgsPer keeps the newest of each", 0, 0, 2, DiscardOld, {3, 4, 7, 8}},
      {"MaxMsgsPer DiscardNew", 0, 0, 2, DiscardNew, {3, 4, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = StoreWith({{1, Seqs(1, 4, "a")}, {2, Seqs(5, 8, "b")}});
    StreamConfig sc;
    sc.Subjects = {">"};
    sc.MaxMsgs = c.maxMsgs;
    sc.MaxBytes = c.maxBytes;
    sc.MaxMsgsPer = c.maxPer;
    sc.Discard = c.discard;
    auto fs = Open(dir, sc);
    ASSERT_TRUE(fs);
    ExpectLive(*fs, c.want, 8);
    EXPECT_EQ(fs->State().Bytes, c.want.size() * rl);
    EXPECT_EQ(fs->State().FirstSeq, c.want.front());
  }
}

// The child half of the crash test: compacts block 1 and dies at the hook named by the parent.
TEST(Crash, Child) {
  const char* dir = std::getenv("FILESTORE_CRASH_DIR");
  const char* at = std::getenv("FILESTORE_CRASH_AT");
  // In an ordinary run of the whole binary the variables are unset and this test passes without
  // doing anything.
  if (!dir || !at) return;
  FileStoreConfig fc;
  std::string point = at;
  fc.hook = [point](std::string_view p) {
    // SIGKILL cannot be caught, so no destructor or flush runs and the files stay as they were at
    // the hook.
    if (p == point) ::raise(SIGKILL);
  };
  auto fs = Open(dir, {}, fc);
  ASSERT_TRUE(fs);
  // The store's lock is taken before the block's and covers the read of state.FirstSeq.
  std::shared_lock lk(fs->mu);
  auto mb = fs->blks.front();
  std::unique_lock bl(mb->mu);
  mb->compactWithFloor(fs->state.FirstSeq);
  _exit(3);  // the hook never fired
}

TEST(Crash, KilledCompactionKeepsEveryLiveRecord) {
  for (const char* point : {"compact.new", "compact.renamed"}) {
    auto dir = StoreWith({{1, Seqs(1, 10)}, {2, Seqs(11, 12)}});
    {
      // This scope closes the store before the fork, so the child can open the same directory.
      auto fs = Open(dir);
      ASSERT_TRUE(fs);
      for (uint64_t s = 2; s <= 8; s++) ASSERT_TRUE(Remove(*fs, s).value());
      ASSERT_TRUE(fs->_writeFullState(true).ok());
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setenv("FILESTORE_CRASH_DIR", dir.c_str(), 1);
      ::setenv("FILESTORE_CRASH_AT", point, 1);
      ::execl("/proc/self/exe", "child", "--gtest_filter=Crash.Child", nullptr);
      // Reached only if execl fails. Like the child's exit code 3, it is a normal exit, so the
      // WIFSIGNALED check below tells it from a kill at the hook.
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << point << " status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    auto fs = Open(dir);
    ASSERT_TRUE(fs);
    ExpectLive(*fs, {1, 9, 10, 11, 12}, 12);
    // The state file was saved before the compaction, so it describes block 1 as it was then; the
    // opening must still not report lost data.
    EXPECT_FALSE(fs->lostData().has_value());
  }
}

TEST(SyncPass, ReaderSeesEveryRecordWhileBlocksCompactAndGo) {
  std::map<uint32_t, std::vector<Rec>> blocks;
  // Twenty records a block: block 2 holds 21 to 40.
  for (uint32_t b = 1; b <= 8; b++) blocks[b] = Seqs((b - 1) * 20 + 1, b * 20);
  auto dir = StoreWith(blocks);
  FileStoreConfig fc;
  fc.Compression = S2Compression;
  auto fs = Open(dir, {}, fc);
  ASSERT_TRUE(fs);
  // Most of every even block goes, and all of block 3 but the one kept record's neighbours.
  std::vector<uint64_t> live;
  for (uint64_t s = 1; s <= 160; s++) {
    uint32_t b = static_cast<uint32_t>((s - 1) / 20 + 1);
    // Even blocks keep only multiples of 5, four of their twenty, and block 3 loses all of 41 to
    // 60. That leaves 76 live: 60 in blocks 1, 5 and 7, and 16 in the even ones.
    bool drop = (b % 2 == 0 && s % 5 != 0) || b == 3;
    if (drop) {
      ASSERT_TRUE(Remove(*fs, s).value());
    } else {
      live.push_back(s);
    }
  }
  // Measured after the removals, so a smaller size at the end can only come from the sync passes.
  const auto before = fsys::file_size(dir + "/msgs/2.blk");
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  std::thread syncer([&] {
    while (!stop) {
      fs->syncBlocks();
      passes++;
    }
  });
  StoreMsg sm;
  // Goes on past 30 rounds until 20 passes have finished, so fast reads cannot end the test before
  // the syncer has worked.
  for (int round = 0; round < 30 || passes < 20; round++) {
    for (uint64_t s : live) {
      auto m = fs->msgForSeq(s, &sm);
      ASSERT_TRUE(m.has_value()) << "seq " << s << ": " << m.error().Text();
      ASSERT_EQ(sm.Seq, s);
    }
  }
  stop = true;
  syncer.join();
  EXPECT_LT(fsys::file_size(dir + "/msgs/2.blk"), before);  // compacted meanwhile
  EXPECT_FALSE(fs->lostData().has_value());
  EXPECT_EQ(fs->State().Msgs, live.size());
}

}  // namespace
}  // namespace wuzoim::filestore
