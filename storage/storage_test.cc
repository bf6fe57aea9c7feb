/*
 * Tests start-up, compression, the chunk queue with its puller, and the JSON form of the settings.
 * The start-up test reads the process-wide registries that Init fills; the queue tests build their
 * own Manager, with a fake clock where the 60 s expiry matters, and the puller test adds its own
 * channels and a real thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/compress.h"
#include "storage/config.h"
#include "storage/init.h"
#include "storage/module.h"
#include "storage/process_code.h"
#include "storage/pull_chunk.h"
#include "utils/fake_clock.h"

namespace storage {
namespace {

using namespace std::chrono_literals;

PullChunkChan Chunk(std::string hash) {
  PullChunkChan c;
  c.Hash = std::move(hash);
  return c;
}

TEST(Storage, InitFillsTheRegistries) {
  Init();
  Init();  // once only
  ASSERT_EQ(Compressers.size(), 2u);
  EXPECT_EQ(Compressers.at(0)->Code(), 0);
  EXPECT_EQ(Compressers.at(IsCompress)->Code(), 1);
  // Still nine after the second Init.
  EXPECT_EQ(message.Size(), 9u);
  EXPECT_EQ(message.Load(ProcessCodeShareFileIndexFail), "分享索引信息失败");
  EXPECT_EQ(message.Load(ProcessCodeFileInfoSaveFail), "文件信息保存失败");
  EXPECT_FALSE(message.Load(ProcessCodeNetEnoughSpace));
  EXPECT_EQ(MainNetNetId, 1);
  EXPECT_EQ(TimeShareUserOfflineClear, 601);
  EXPECT_FALSE(backup.Counts().has_value());
  EXPECT_TRUE(CloudStorageABI.empty());
}

TEST(Storage, Compressers) {
  DoNothingCompressr none;
  GzipCompresser gz;
  for (std::string in : {std::string(), std::string("chunk"), std::string(100000, 'z')}) {
    EXPECT_EQ(*none.Compress(in), in);
    EXPECT_EQ(*none.Uncompress(in), in);
    auto z = gz.Compress(in);
    ASSERT_TRUE(z);
    EXPECT_EQ(*gz.Uncompress(*z), in);
  }
  auto z = *gz.Compress(std::string(100000, 'z'));
  EXPECT_FALSE(gz.Uncompress(z.substr(0, z.size() / 2)));  // a cut stream is an error
  EXPECT_EQ(gz.Uncompress("").error().Text(), "EOF");
}

TEST(Storage, LoadServesEachKeyLastInFirstOut) {
  utils::FakeClock clock;
  Manager m(clock);
  auto empty = m.Load();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "没有待拉取的块了");
  // Filled without the lock, as no other thread uses this Manager.
  m.m["k"] = {Chunk("a"), Chunk("b")};
  EXPECT_EQ(m.Load()->Hash, "b");
  EXPECT_EQ(m.Load()->Hash, "a");
  EXPECT_FALSE(m.Load());
}

TEST(Storage, StaleEmptyKeyGoesAfterSixtySeconds) {
  utils::FakeClock clock;
  Manager m(clock);
  m.m["k"] = {};
  EXPECT_FALSE(m.Load());  // first seen empty: the check time is set
  clock.Advance(60s);
  // The comparison is strict: with the check time at t, t + 60 s is not before now, so the key
  // stays; one second later it is erased.
  EXPECT_FALSE(m.Load());
  EXPECT_EQ(m.m.count("k"), 1u);  // not yet past 60 s
  clock.Advance(1s);
  EXPECT_FALSE(m.Load());
  EXPECT_EQ(m.m.count("k"), 0u);
}

TEST(Storage, ChunkPullerHandsChunksOnAndWaitsToContinue) {
  Manager m;
  utils::Chan<bool> tokens(AsyncPullChunkTasks), goon(1);
  utils::Chan<PullChunkChan> out(8);
  tokens.TrySend(true);
  m.m["k"] = {Chunk("a")};
  // Declared after the manager and channels, so it is destroyed first: its destructor requests
  // stop and joins while everything the lambda refers to still exists.
  std::jthread puller([&](std::stop_token st) { PullChunks(tokens, m, goon, out, st); });
  EXPECT_EQ(out.Receive()->Hash, "a");  // the token went with the chunk
  {
    std::lock_guard l(m.lock);
    m.m["k"].push_back(Chunk("b"));
  }
  // A delivered chunk uses up its token, so "b" needs a new one.
  tokens.TrySend(true);
  EXPECT_EQ(out.Receive()->Hash, "b");
  // Nothing waits: the puller holds its token until it is told to go on.
  tokens.TrySend(true);
  while (tokens.Size() != 0) std::this_thread::yield();
  {
    std::lock_guard l(m.lock);
    m.m["k"].push_back(Chunk("c"));
  }
  // An empty token channel shows only that the token was taken, not that Load has run. If Load
  // came before "c" was added, this signal makes the puller put the token back and load again; if
  // after, "c" goes out directly. Both ways end in the same result.
  goon.TrySend(true);
  EXPECT_EQ(out.Receive()->Hash, "c");
  ChunksOfReceived = 3;
  ChunksOfDownloaded = 4;
  ResetChunkCounters();
  EXPECT_EQ(ChunksOfReceived.load() + ChunksOfDownloaded.load(), 0);
}

TEST(Storage, SettingsRecordKeepsItsJsonKeys) {
  StorageConfig c;
  c.WithdrawContractAddr = "w";
  c.OuterMinerAddr = "t";
  c.ProxyAddr = {{7, "c", "h", "n", true}};
  nlohmann::json j = c;
  EXPECT_EQ(j["withdrawEth_contract_addr"], "w");
  EXPECT_EQ(j["trx_miner_addr"], "t");
  EXPECT_EQ(j["proxy_addr"][0]["nodeId"], "n");
  EXPECT_EQ(j["proxy_addr"][0]["isDefault"], true);
  // Only three fields were set, so unset ones are written too.
  EXPECT_EQ(j.size(), 18u);
  auto back = j.get<StorageConfig>();
  EXPECT_EQ(back.ProxyAddr[0].ID, 7);
  EXPECT_EQ(back.OuterMinerAddr, "t");
}

}  // namespace
}  // namespace storage
