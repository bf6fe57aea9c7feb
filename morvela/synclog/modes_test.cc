/*
 * Runs the "sync" and "seq" modes over the fixture's Redis and log stores, then checks claim keys,
 * replay counters and the captured log. The tests write the claim keys themselves, so each one
 * decides which node holds which cluster. The failure cases use a second client aimed at a local
 * port where no server is expected, with a short timeout, while the fixture's own client stays
 * usable for checking the outcome.
 */
#include "morvela/synclog/modes.h"

#include <gtest/gtest.h>

#include "morvela/synclog/redis_keys.h"
#include "morvela/synclog/replay_fixture.h"

namespace morvela::synclog::testing {
namespace {

class ModesTest : public ReplayTest {
 protected:
  // value() insists on a successful read, so nullopt here means a missing key and not a failed
  // call.
  std::optional<std::string> Key(const std::string& key) { return redis_->Get(key).value(); }
  SyncOptions Opts() {
    SyncOptions o;
    o.root = "root";
    o.poolSize = 4;
    // One hour is longer than a test runs, so the progress task writes no lines into it.
    o.statPeriod = std::chrono::hours(1);
    return o;
  }
};

TEST_F(ModesTest, SyncReplaysTheClustersClaimedByThisNode) {
  recorder_.Register(700);
  for (int64_t c : {2, 3, 4, 5}) Store(c)->Append(LogRecord(700, "entry" + std::to_string(c)));
  ASSERT_FALSE(redis_->Set(NodeKey(2), "3"));
  ASSERT_FALSE(redis_->Set(NodeKey(3), "3"));
  ASSERT_FALSE(redis_->Set(NodeKey(4), "7"));
  ASSERT_FALSE(redis_->Set(ConsumerSeqKey(3), "2"));  // cluster 3 resumes past its one record
  // Every other cluster is unclaimed and so belongs to node 0, not to node 3.
  RunSync(*replayer_, *redis_, 3, Opts());
  // Clusters 2 and 3; cluster 3 counts as claimed although it has nothing left to replay.
  EXPECT_EQ(replayer_->ClusterNum.load(), 2u);
  auto calls = recorder_.Calls(700);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cluster, 2);
  // Resume point 2 lies past last sequence 1: progress is set to 2 - 1 = 1 and no entry is read.
  EXPECT_EQ(replayer_->clusterStat(3).load(), 1u);
  EXPECT_EQ(Store(4)->Loads() + Store(5)->Loads(), 0u);
}

TEST_F(ModesTest, SyncWithNodeZeroTakesUnclaimedAndNonNumericClusters) {
  recorder_.Register(700);
  ASSERT_FALSE(redis_->Set(NodeKey(1), "1"));
  ASSERT_FALSE(redis_->Set(NodeKey(2), "node-two"));
  Store(2)->Append(LogRecord(700, "x"));
  RunSync(*replayer_, *redis_, 0, Opts());
  // All 1000 clusters but cluster 1; "node-two" is not a number and so reads as node 0.
  EXPECT_EQ(replayer_->ClusterNum.load(), 999u);
  EXPECT_EQ(recorder_.Calls(700).size(), 1u);
}

TEST_F(ModesTest, SyncSkipsClustersWhenRedisFails) {
  platform::redis::Options dead;
  dead.addr = "127.0.0.1:1";
  dead.timeout = std::chrono::milliseconds(50);
  platform::redis::Client down(dead);
  // The checks below depend on this limit: clusters 1 to 20 fail, and cluster 21 is never tried.
  replayer_->maxFailures = 20;
  Summary sum = RunSync(*replayer_, down, 0, Opts());
  EXPECT_EQ(replayer_->ClusterNum.load(), 0u);
  EXPECT_NE(Log().find("error cluster 1 skipped: read max:1:node: "), std::string::npos);
  // After twenty failed reads in a row the mode stops instead of trying every cluster.
  EXPECT_EQ(Log().find("cluster 21 skipped"), std::string::npos) << Log();
  EXPECT_EQ(sum.skipped, 20u);
  EXPECT_TRUE(sum.Incomplete());
  EXPECT_EQ(sum.stoppedBy.rfind("Redis failed 20 calls in a row: read max:20:node: ", 0), 0u)
      << sum.stoppedBy;
}

TEST_F(ModesTest, SeqClaimsClustersWhoseStoresReachFurther) {
  for (int k = 0; k < 10; ++k) Store(3)->Append("r");
  Store(7);  // empty
  ASSERT_FALSE(Init(*replayer_, "root", *redis_, 4));
  EXPECT_EQ(Key(SeqKey(3)), "10");
  EXPECT_EQ(Key(NodeKey(3)), "4");
  for (int64_t c : {1, 7, 1000}) {
    EXPECT_EQ(Key(SeqKey(c)), std::nullopt);
    EXPECT_EQ(Key(NodeKey(c)), std::nullopt);
  }

  struct Case {
    const char* recorded;
    int records;
    bool claims;
  };
  // Equal is not further, so 10 against 10 keeps the claim. "ten" reads as 0, which one record
  // exceeds. "-1" is compared as a signed number, so even an empty store is above it.
  const Case cases[] = {{"10", 10, false}, {"10", 11, true}, {"ten", 1, true}, {"-1", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.recorded) + " vs " + std::to_string(c.records));
    ASSERT_FALSE(redis_->Set(SeqKey(9), c.recorded));
    ASSERT_FALSE(redis_->Set(NodeKey(9), "1"));
    ASSERT_FALSE(setMaxSeq(9, c.records, 0, *redis_));
    EXPECT_EQ(Key(NodeKey(9)), c.claims ? "0" : "1");
    EXPECT_EQ(Key(SeqKey(9)), c.claims ? std::to_string(c.records) : c.recorded);
  }
}

TEST_F(ModesTest, SeqLeavesClustersUnclaimedWhenRedisFails) {
  Store(3)->Append("r");
  platform::redis::Options dead;
  dead.addr = "127.0.0.1:1";
  dead.timeout = std::chrono::milliseconds(50);
  platform::redis::Client down(dead);
  EXPECT_FALSE(
      setMaxSeq(3, 1, 4, down, std::chrono::milliseconds(0)));  // a failed read claims nothing
  EXPECT_NE(Log().find("error cluster 3 not claimed: read max:3:seq: "), std::string::npos);
  stores_.FailOpen("root/db-5", "broken");
  ASSERT_FALSE(Init(*replayer_, "root", *redis_, 4));  // an unopenable store is passed over
  EXPECT_EQ(Key(NodeKey(3)), "4");
  EXPECT_EQ(Key(NodeKey(5)), std::nullopt);
}

}  // namespace
}  // namespace morvela::synclog::testing
