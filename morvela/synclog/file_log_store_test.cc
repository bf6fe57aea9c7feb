/*
 * Runs the replay end to end over a store on disk instead of a fake one. WriteStore produces the
 * files, SetUp gives the suite an empty Redis database and an empty handler map, and the test then
 * syncs and compares what the recorder received with what was written.
 */
#include "morvela/synclog/file_log_store.h"

#include <gtest/gtest.h>

#include "morvela/synclog/handler.h"
#include "morvela/synclog/modes.h"
#include "morvela/synclog/redis_keys.h"
#include "morvela/synclog/replay_fixture.h"
#include "platform/testenv/testenv.h"
#include "wuzoim/filestore/filestore.h"

namespace morvela::synclog::testing {
namespace {

namespace fstore = wuzoim::filestore;

// Writes records with the store's own writer into a store under dir, in small blocks.
void WriteStore(const std::string& dir, const std::vector<std::string>& payloads) {
  fstore::FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = fstore::NoCipher;
  fc.Compression = fstore::S2Compression;
  fc.BlockSize = 4096;
  fstore::StreamConfig sc;
  sc.Name = "db-global";
  auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  ASSERT_TRUE(fs.has_value()) << fs.error().Text();
  // The loop calls writeMsgRecord and sets state.LastSeq directly, so it holds the store's mutex
  // itself. Sequences start at 1, and LastSeq follows each record that was written.
  std::unique_lock lk((*fs)->mu);
  uint64_t seq = 0;
  for (const auto& p : payloads) {
    ++seq;
    auto body = std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    ASSERT_TRUE((*fs)->writeMsgRecord(seq, int64_t(seq) * 1000, "", {}, body).has_value());
    (*fs)->state.LastSeq = seq;
  }
}

// The replay suites share Redis database 11 and may run at the same time as this one: this
// suite keeps to a database of its own.
class FileLogStoreTest : public ReplayTest {
 protected:
  void SetUp() override {
    // The handler map is shared by the process: handlers left by an earlier test would otherwise
    // still be registered.
    FuncMap().clear();
    log_ = std::make_shared<std::ostringstream>();
    platform::redis::Options opts;
    opts.addr = platform::testenv::Get("MORVELA_REDIS_ADDR");
    opts.db = 12;
    redis_ = std::make_unique<platform::redis::Client>(opts);
    std::string_view flush[] = {"FLUSHDB"};
    ASSERT_TRUE(redis_->Do(flush).has_value());
  }
};

TEST_F(FileLogStoreTest, SyncReplaysARealStoreInOrder) {
  std::string root = platform::testenv::TempDir("filelog");
  std::vector<std::string> payloads, want;
  // The entry texts alone come to 14,590 bytes, over three times the 4096 of BlockSize.
  for (int k = 0; k < 300; ++k) {
    want.push_back("entry-" + std::to_string(k) + std::string(40, 'x'));
    payloads.push_back(LogRecord(700, want.back()));
  }
  WriteStore(root + "/db-7", payloads);

  recorder_.Register(700);
  replayer_ = std::make_unique<Replayer>(FileLogStoreOpener());
  // Assigns cluster 7, whose store is db-7, to node 5, the node RunSync is started for below.
  ASSERT_FALSE(redis_->Set(NodeKey(7), "5"));
  SyncOptions opts;
  opts.root = root;
  opts.poolSize = 2;
  opts.statPeriod = std::chrono::hours(1);
  RunSync(*replayer_, *redis_, 5, opts);

  auto calls = recorder_.Calls(700);
  ASSERT_EQ(calls.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(calls[k].cluster, 7);
    EXPECT_EQ(calls[k].data, want[k]) << k;
  }
  // The 300 records have sequences 1 to 300, so the highest one reached equals their count.
  EXPECT_EQ(replayer_->maxClusterStat(7).load(), want.size());
}

}  // namespace
}  // namespace morvela::synclog::testing
