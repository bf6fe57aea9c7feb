// What a store promises across its release and the next opening: numbering never goes back,
// what was removed stays removed, a release ends the store, and work queued before a purge
// leaves the state after it alone.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/store_fixture.h"

namespace wuzoim::filestore {
namespace reopen_test {

using testing::TestStore;
namespace fsys = std::filesystem;

TestStore Small(const std::string& prefix, uint64_t blockSize = 2048) {
  FileStoreConfig fc;
  fc.BlockSize = blockSize;
  return TestStore(platform::testenv::TempDir(prefix), fc);
}

// The store gives for seq exactly the body stored, or nothing.
void ExpectLive(FileStore& fs, const std::vector<uint64_t>& live, uint64_t last) {
  StoreMsg sm;
  for (uint64_t s = 1; s <= last; s++) {
    bool want = std::find(live.begin(), live.end(), s) != live.end();
    EXPECT_EQ(fs.msgForSeq(s, &sm).has_value(), want) << "seq " << s;
  }
  EXPECT_EQ(fs.State().Msgs, live.size());
}

TEST(Reopen, LastSequenceNeverGoesBack) {
  // The last record's block goes with its record, and a later removal's tombstone joins the
  // tombstone that keeps the last sequence: reopened from the blocks, the larger one counts.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale state file" : "no state file");
    auto t = Small("lastseq");
    ASSERT_TRUE(t.Open().ok());
    ASSERT_EQ(t.Put(10).value(), 1u);
    ASSERT_EQ(t.Put(10).value(), 2u);
    if (stale) {
      ASSERT_TRUE(t.fs->_writeFullState(true).ok());
    }
    ASSERT_EQ(t.Put(5000).value(), 3u);
    ASSERT_TRUE(t.Remove(3).value());
    ASSERT_TRUE(t.Remove(1).value());
    t.Release();
    if (!stale) t.DropStateFile();
    ASSERT_TRUE(t.Open().ok());
    EXPECT_EQ(t.fs->State().LastSeq, 3u);
    EXPECT_EQ(t.fs->State().FirstSeq, 2u);
    EXPECT_EQ(t.Put(10).value(), 4u);
    ExpectLive(*t.fs, {2, 4}, 4);
  }
}

TEST(Reopen, BlockOfTombstonesKeepsTheBlocksInOrder) {
  // Blocks of two records, then a block full of tombstones for early records, then as many
  // blocks again: reopened from the blocks, the block of tombstones, in the middle, must still
  // sort after the block before it, for the search over many blocks.
  auto t = Small("tomborder", 512);
  ASSERT_TRUE(t.Open().ok());
  for (int i = 0; i < 80; i++) ASSERT_TRUE(t.Put(220).has_value());
  std::vector<uint64_t> removed;
  for (uint64_t s = 1; s <= 35; s += 2) {
    ASSERT_TRUE(t.Remove(s).value());
    removed.push_back(s);
  }
  for (int i = 0; i < 80; i++) ASSERT_TRUE(t.Put(220).has_value());
  ASSERT_GT(t.fs->blks.size(), 80u);
  t.Release();
  t.DropStateFile();
  ASSERT_TRUE(t.Open().ok());
  std::vector<uint64_t> live;
  for (uint64_t s = 1; s <= 160; s++) {
    if (std::find(removed.begin(), removed.end(), s) == removed.end()) live.push_back(s);
  }
  ExpectLive(*t.fs, live, 160);
}

TEST(Reopen, RemovedRecordStaysRemovedWhenItsTombstoneBlockGoes) {
  // The tombstone for 1 rolls over into block 3, which then empties and is deleted.
  auto t = Small("tombgoes");
  ASSERT_TRUE(t.Open().ok());
  for (size_t size : {10, 10, 2000}) ASSERT_TRUE(t.Put(size).has_value());
  ASSERT_TRUE(t.Remove(1).value());
  ASSERT_EQ(t.Put(10).value(), 4u);
  ASSERT_TRUE(t.Remove(4).value());
  t.Release();
  t.DropStateFile();
  ASSERT_TRUE(t.Open().ok());
  ExpectLive(*t.fs, {2, 3}, 4);
  EXPECT_EQ(t.fs->State().LastSeq, 4u);
}

TEST(Reopen, EmptyLastBlockLeftByACrashTakesNoRecordWithIt) {
  // A crash right after a new block's file was made, before its first record reached it,
  // leaves an empty last file. Here the state file also names a block since removed, so the
  // opening finds data it cannot vouch for and drops the empty block. The last sequence is a
  // record that an earlier block still holds: no tombstone may be written for it, or the next
  // opening from the files removes it.
  auto t = Small("emptylast");
  ASSERT_TRUE(t.Open().ok());
  ASSERT_EQ(t.Put(1500).value(), 1u);
  ASSERT_EQ(t.Put(1500).value(), 2u);
  ASSERT_TRUE(t.fs->_writeFullState(true).ok());
  ASSERT_TRUE(t.Remove(2).value());
  ASSERT_EQ(t.Put(10).value(), 3u);
  const uint32_t next = t.fs->lmb->index + 1;
  t.Release();
  std::ofstream(t.dir() + "/msgs/" + std::to_string(next) + ".blk").close();
  for (bool withState : {true, false}) {
    SCOPED_TRACE(withState ? "state file as left" : "no state file");
    if (!withState) t.DropStateFile();
    ASSERT_TRUE(t.Open().ok());
    ExpectLive(*t.fs, {1, 3}, 3);
    EXPECT_EQ(t.fs->State().LastSeq, 3u);
    t.Release();
  }
}

TEST(Purge, SoonAfterAPurgeSucceeds) {
  auto t = Small("purges", 0);
  ASSERT_TRUE(t.Open().ok());
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 3000; i++) ASSERT_TRUE(t.Put(100).has_value());
    auto p = t.Purge();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    ASSERT_TRUE(t.Put(100).has_value());
    p = t.Purge();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
  }
  // Whatever else happens to the trees of earlier purges meanwhile, a purge succeeds.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int n = 0; !stop; n++) {
      std::error_code ec;
      fsys::create_directories(t.dir() + "/__msgs__/churn", ec);
      std::ofstream(t.dir() + "/__msgs__/churn/" + std::to_string(n % 64)) << "x";
    }
  });
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(t.Put(100).has_value());
    auto p = t.Purge();
    EXPECT_TRUE(p.has_value()) << p.error().Text();
  }
  stop = true;
  churn.join();
  EXPECT_EQ(t.fs->State().Msgs, 0u);
  EXPECT_EQ(t.fs->State().LastSeq, 9023u);
}

TEST(Purge, RecompressionQueuedBeforeItLeavesTheNewTreeAlone) {
  // The recompression of block 2 starts while the purge moves the old tree: it has read the old
  // file and writes once the new tree is in place.
  std::vector<std::function<void()>> queued;
  std::mutex mu;
  std::condition_variable cv;
  int disk = 0;
  bool moved = false, ended = false;
  std::thread recompress;
  std::thread::id rid;
  FileStoreConfig fc;
  fc.BlockSize = 400;
  fc.Compression = S2Compression;
  fc.go = [&](std::function<void()> fn) {
    std::lock_guard g(mu);
    queued.push_back(std::move(fn));
  };
  fc.hook = [&](std::string_view point) {
    std::unique_lock lk(mu);
    if (point == "recompress.disk" && std::this_thread::get_id() == rid && ++disk == 2) {
      cv.notify_all();
      cv.wait(lk, [&] { return moved; });
    } else if (point == "purge.moving") {
      auto task = std::move(queued.back());
      queued.pop_back();
      recompress = std::thread([&, task] {
        {
          std::lock_guard g(mu);
          rid = std::this_thread::get_id();
        }
        task();
        std::lock_guard g(mu);
        ended = true;
        cv.notify_all();
      });
      cv.wait(lk, [&] { return disk >= 2 || ended; });
    } else if (point == "purge.moved") {
      moved = true;
      cv.notify_all();
    }
  };
  TestStore t(platform::testenv::TempDir("purgerecompress"), fc);
  ASSERT_TRUE(t.Open().ok());
  for (int i = 0; i < 6; i++) ASSERT_TRUE(t.Put(150).has_value());  // two records a block
  ASSERT_EQ(t.fs->blks.size(), 3u);
  std::vector<std::function<void()>> before;
  {
    std::lock_guard g(mu);
    before.assign(queued.begin(), queued.end() - 1);  // all but block 2's recompression
    queued.erase(queued.begin(), queued.end() - 1);
  }
  for (auto& fn : before) fn();
  ASSERT_TRUE(t.Purge().has_value());
  recompress.join();
  ASSERT_EQ(t.Put(150).value(), 7u);
  t.Release();
  t.DropStateFile();
  t.fc.go = nullptr;
  t.fc.hook = nullptr;
  ASSERT_TRUE(t.Open().ok());
  ExpectLive(*t.fs, {7}, 7);
}

TEST(Purge, StateFileFromBeforeItIsStale) {
  // The purge's tombstone for 2 is byte for byte the last record that block 1 held before.
  auto t = Small("purgestale");
  ASSERT_TRUE(t.Open().ok());
  ASSERT_TRUE(t.Put(10).has_value());
  ASSERT_TRUE(t.Put(10).has_value());
  {
    std::unique_lock lk(t.fs->mu);
    ASSERT_TRUE(t.fs->removeMsgViaLimits(lk, 2).value());
  }
  ASSERT_TRUE(t.fs->_writeFullState(true).ok());
  fsys::copy_file(t.stateFile(), t.dir() + "/before.db");
  ASSERT_TRUE(t.Purge().has_value());
  t.Release();
  fsys::copy_file(t.dir() + "/before.db", t.stateFile(), fsys::copy_options::overwrite_existing);
  ASSERT_TRUE(t.Open().ok());
  ExpectLive(*t.fs, {}, 3);
  EXPECT_EQ(t.fs->State().LastSeq, 2u);
}

TEST(Purge, CutShortKeepsTheNumbering) {
  // A purge killed right after it moved the old tree aside: the new tree holds nothing yet.
  auto t = Small("purgecut");
  ASSERT_TRUE(t.Open().ok());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(t.Put(10).has_value());
  const int64_t lts = timestampNormalized(t.fs->State().LastTime);
  t.Release();
  fsys::rename(t.dir() + "/msgs", purgedTreeName(t.dir(), 5, lts));
  ASSERT_TRUE(t.Open().ok());
  EXPECT_EQ(t.fs->State().LastSeq, 5u);
  EXPECT_EQ(t.fs->State().Msgs, 0u);
  EXPECT_EQ(t.Put(10).value(), 6u);
  for (auto& e : fsys::directory_iterator(t.dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("__msgs__")) << e.path();
  }
}

TEST(Release, EndsTheStoreBeforeTheNextOpening) {
  // The flush task is caught writing when the handle goes; it waits (a bounded time) for an
  // opening of the same directory, which must not see the store half written.
  FileStoreConfig fc;
  fc.AsyncFlush = true;
  fc.sleep = [](Duration) {};
  std::atomic<int> writes{0};
  std::atomic<bool> reopened{false};
  fc.hook = [&](std::string_view point) {
    if (point != "flush.write" || writes++ > 0) return;
    for (int i = 0; i < 500 && !reopened; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  TestStore t(platform::testenv::TempDir("release"), fc);
  ASSERT_TRUE(t.Open().ok());
  for (int i = 0; i < 20; i++) ASSERT_TRUE(t.Put("", "record " + std::to_string(i)).has_value());
  for (int i = 0; i < 5000 && writes == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(writes, 1);
  // Open twice at once: refused with a clear error.
  TestStore second(t.dir());
  Error twice = second.Open();
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.Text().find("in use"), std::string::npos) << twice.Text();

  t.Release();
  TestStore again(t.dir());
  Error err = again.Open();
  reopened = true;
  ASSERT_TRUE(err.ok()) << err.Text();
  ExpectLive(*again.fs, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20},
             20);
}

TEST(Reopen, DeletedHoldsEachSequenceOnce) {
  // Block 1 holds a record without a subject and two of subject "a"; the limit removes those two
  // and the sync pass compacts block 1 down to its first record.
  FileStoreConfig fc;
  fc.BlockSize = 400;
  StreamConfig sc;
  sc.Subjects = {">"};
  sc.MaxMsgsPer = 3;
  TestStore t(platform::testenv::TempDir("deleted"), fc, sc);
  ASSERT_TRUE(t.Open().ok());
  const std::string body(100, 'x');
  ASSERT_TRUE(t.Put("", body).has_value());
  for (int i = 0; i < 5; i++) ASSERT_TRUE(t.Put("a", body).has_value());
  t.fs->syncBlocks();
  ASSERT_TRUE(t.fs->_writeFullState(true).ok());
  t.Release();
  ASSERT_TRUE(t.Open().ok());
  auto st = t.fs->State();
  EXPECT_EQ(st.Deleted, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(st.NumDeleted, 2);
  ExpectLive(*t.fs, {1, 4, 5, 6}, 6);
  // The opening found the subject index in step with the totals and rescanned nothing.
  EXPECT_EQ(t.fs->blks.front()->lastSeq.load(), 3u);
}

TEST(Purge, WorkQueuedBeforeItLeavesTheStateAfterItAlone) {
  std::vector<std::function<void()>> queued;
  std::mutex qmu;
  FileStoreConfig fc;
  fc.BlockSize = 300;
  fc.go = [&](std::function<void()> fn) {
    std::lock_guard g(qmu);
    queued.push_back(std::move(fn));
  };
  StreamConfig sc;
  sc.Subjects = {">"};
  TestStore t(platform::testenv::TempDir("queued"), fc, sc);
  ASSERT_TRUE(t.Open().ok());
  const std::string body(100, 'x');
  for (int i = 0; i < 6; i++) ASSERT_TRUE(t.Put("foo.a", body).has_value());  // 2 per block
  for (uint64_t s : {1, 2, 3}) ASSERT_TRUE(t.Remove(s).value());
  SimpleState ss;
  {
    // Block 1 is gone: the filter's first block is stale, and a repair is queued.
    std::shared_lock lk(t.fs->mu);
    t.fs->numFilteredPendingWithLast("foo.*", true, ss);
  }
  EXPECT_EQ(ss.First, 4u);
  ASSERT_TRUE(t.Purge().has_value());
  for (int i = 0; i < 4; i++) ASSERT_TRUE(t.Put("foo.b", body).has_value());  // 7 to 10
  std::vector<std::function<void()>> run;
  {
    std::lock_guard g(qmu);
    run.swap(queued);
  }
  for (auto& fn : run) fn();
  std::shared_lock lk(t.fs->mu);
  t.fs->numFilteredPendingWithLast("foo.*", true, ss);
  EXPECT_EQ(ss.Msgs, 4u);
  EXPECT_EQ(ss.First, 7u);
  EXPECT_EQ(ss.Last, 10u);
}

}  // namespace reopen_test
}  // namespace wuzoim::filestore
