#include <gtest/gtest.h>

#include <thread>

#include "morvela/synclog/handler.h"
#include "morvela/synclog/redis_keys.h"
#include "morvela/synclog/replay_fixture.h"

namespace morvela::synclog::testing {
namespace {

TEST_F(ReplayTest, ResumePoints) {
  struct Case {
    const char* name;
    int records;
    std::optional<std::string> resume;
    uint64_t firstLoaded;  // 0: nothing loaded
    uint64_t statAfter;
  };
  const Case cases[] = {
      {"empty store", 0, std::nullopt, 0, 0},
      {"missing resume point", 3, std::nullopt, 1, 3},
      {"resume point 0", 3, "0", 1, 3},
      {"not a number", 3, "x1", 1, 3},
      {"negative", 3, "-2", 1, 3},
      {"resume point 2", 3, "2", 2, 3},
      {"past the end", 3, "5", 0, 4},
  };
  int64_t cluster = 1;
  recorder_.Register(700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(cluster);
    for (int k = 0; k < c.records; ++k) {
      store->Append(LogRecord(700, "p" + std::to_string(cluster) + "-" + std::to_string(k)));
    }
    if (c.resume) {
      ASSERT_FALSE(redis_->Set(ConsumerSeqKey(cluster), *c.resume));
    }
    size_t before = recorder_.Calls(700).size();
    Replay(cluster);
    uint64_t expectCalls = c.firstLoaded == 0 ? 0 : c.records - c.firstLoaded + 1;
    EXPECT_EQ(recorder_.Calls(700).size() - before, expectCalls);
    EXPECT_EQ(store->Loads(), expectCalls);
    EXPECT_EQ(replayer_->maxClusterStat(cluster).load(), uint64_t(c.records));
    EXPECT_EQ(replayer_->clusterStat(cluster).load(), c.statAfter);
    ++cluster;
  }
  // The remaining count keeps the sequences a resume point skipped.
  EXPECT_EQ(replayer_->totalAll.load(), 18u);
  EXPECT_EQ(replayer_->totalConsumer.load(), 14u);
}

TEST_F(ReplayTest, PassesOverRecordsThatDoNotDecode) {
  recorder_.Register(700);
  auto store = Store(1);
  store->Append(LogRecord(700, "first"));
  store->Append(LogRecord(700, "removed"));
  store->Remove(2);
  store->Append("");                                   // empty payload
  store->Append("\xff\xff");                           // not a log entry
  store->Append(RawLogRecord(700, "{not json"));       // logged
  store->Append(RawLogRecord(700, "null"));            // no message
  store->Append(RawLogRecord(700, R"({"head":{}})"));  // no body
  store->Append(RawLogRecord(700, R"({"body":{"content":null}})"));
  store->Append(RawLogRecord(700, R"({"body":{"content":"/w=="}})"));  // not an envelope
  store->Append(LogRecord(700, "last", 1700000000123));
  Replay(1);
  auto calls = recorder_.Calls(700);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, "first");
  EXPECT_EQ(calls[1].data, "last");
  EXPECT_EQ(calls[1].cluster, 1);
  EXPECT_EQ(calls[1].appendedAt, 1700000000123);
  EXPECT_EQ(replayer_->totalConsumer.load(), 10u);
  std::string log = Log();
  EXPECT_NE(log.find("error PipelineHandlerCommon Unmarshal error "), std::string::npos) << log;
  EXPECT_EQ(log.find("PipelineHandlerCommon", log.find("PipelineHandlerCommon") + 1),
            std::string::npos)
      << log;
}

TEST_F(ReplayTest, SingleChatIsReplayedByTheSmallerCluster) {
  recorder_.Register(MSGID_imnew_send_msg);
  std::string entry =
      LogRecord(MSGID_imnew_send_msg, UserMessage(AddrInCluster(17), AddrInCluster(5)));
  for (int64_t c : {17, 5, 9}) {
    Store(c)->Append(entry);
    Replay(c);
  }
  auto calls = recorder_.Calls(MSGID_imnew_send_msg);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cluster, 5);
  EXPECT_EQ(replayer_->singleMsgCountLog.load(), 3u);
  EXPECT_EQ(replayer_->singleMsgCount.load(), 1u);
  EXPECT_EQ(Log(), "error 消息计算集群ID错误, 9-17-5\n");

  // An empty sender address is cluster 0: nobody replays the entry, silently.
  Store(6)->Append(LogRecord(MSGID_imnew_send_msg, UserMessage("", AddrInCluster(6))));
  // A payload that is not a user message is passed over without a line of the replay's own.
  Store(6)->Append(LogRecord(MSGID_imnew_send_msg, std::string("\x0a\x05\x01", 3)));
  Replay(6);
  EXPECT_EQ(recorder_.Calls(MSGID_imnew_send_msg).size(), 1u);
  EXPECT_EQ(replayer_->singleMsgCountLog.load(), 5u);
  EXPECT_EQ(Log(), "error 消息计算集群ID错误, 9-17-5\n");
}

TEST_F(ReplayTest, IdenticalEntriesAreHandledOnce) {
  recorder_.Register(700, "always fails");
  recorder_.Register(7004);
  Store(1)->Append(LogRecord(7004, "same"));
  Store(1)->Append(LogRecord(7004, "same"));
  Store(2)->Append(LogRecord(7004, "same"));
  Store(2)->Append(LogRecord(7004, "other"));
  // A failed entry is not tried again when its data comes back.
  Store(2)->Append(LogRecord(700, "fails"));
  Store(2)->Append(LogRecord(700, "fails"));
  Replay(1);
  Replay(2);
  EXPECT_EQ(recorder_.Calls(7004).size(), 2u);
  EXPECT_EQ(recorder_.Calls(700).size(), 10u);
}

TEST_F(ReplayTest, RetriesAFailingHandlerTenTimes) {
  recorder_.Register(700, "dial tcp: connection refused");
  recorder_.Register(7090, "Error 1062: Duplicate entry 'x' for key 'PRIMARY'");
  Store(1)->Append(LogRecord(700, "a"));
  Store(1)->Append(LogRecord(7090, "b"));
  Replay(1);
  EXPECT_EQ(recorder_.Calls(700).size(), 10u);
  EXPECT_EQ(recorder_.Calls(7090).size(), 1u);
  EXPECT_EQ(Log(), "error handler error handlerId: 700, err: dial tcp: connection refused\n");
}

TEST_F(ReplayTest, TheLogEntrysIdChoosesTheHandler) {
  recorder_.Register(700);
  recorder_.Register(706);
  Store(1)->Append(LogRecord(700, "profile", 0, /*envId=*/706));
  Store(1)->Append(LogRecord(12345, "nobody"));
  Replay(1);
  EXPECT_EQ(recorder_.Calls(700).size(), 1u);
  EXPECT_EQ(recorder_.Calls(706).size(), 0u);
  EXPECT_EQ(Log(), "");
}

TEST_F(ReplayTest, UnreadableResumePointSkipsTheCluster) {
  Store(1)->Append(LogRecord(700, "a"));
  recorder_.Register(700);
  platform::redis::Options dead;
  dead.addr = "127.0.0.1:1";
  platform::redis::Client down(dead);
  replayer_->LogData(1, "root", down);
  EXPECT_EQ(recorder_.Calls(700).size(), 0u);
  EXPECT_EQ(Store(1)->Loads(), 0u);
  EXPECT_NE(Log().find("error cluster 1 skipped: resume point unreadable: "), std::string::npos)
      << Log();
}

TEST_F(ReplayTest, StoreThatCannotOpenStopsTheProcess) {
  stores_.FailOpen("root/db-4", "open root/db-4: permission denied");
  EXPECT_EXIT(Replay(4), ::testing::ExitedWithCode(2), "open root/db-4: permission denied");
  EXPECT_FALSE(replayer_->newFileStoreIndex(4, "root").has_value());
  EXPECT_FALSE(replayer_->newFileStoreIndex(1001, "root").has_value());
  // A store opens once and is kept.
  auto a = replayer_->newFileStoreIndex(1000, "root");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->get(), replayer_->newFileStoreIndex(1000, "root")->get());
}

TEST_F(ReplayTest, StatLines) {
  replayer_->maxClusterStat(3) = 10;
  replayer_->clusterStat(3) = 4;
  replayer_->maxClusterStat(8) = 2;
  replayer_->clusterStat(8) = 2;  // finished: no line
  replayer_->totalAll = 12;
  replayer_->totalConsumer = 6;
  replayer_->ClusterNum = 2;
  replayer_->singleMsgCountLog = 5;
  replayer_->singleMsgCount = 4;
  uint64_t prev = 0;
  EXPECT_EQ(replayer_->StatLines(prev),
            "集群：3, 总seq：10, 消费seq：4 \n"
            "总: 12, 剩: 6, 效率: 6, 处理集群数: 2 \n"
            "单聊log数: 5-4-0-0 \n");
  replayer_->totalConsumer = 8;
  EXPECT_EQ(
      replayer_->StatLines(prev).substr(std::string("集群：3, 总seq：10, 消费seq：4 \n").size()),
      "总: 12, 剩: 4, 效率: 2, 处理集群数: 2 \n"
      "单聊log数: 5-4-0-0 \n");
}

TEST_F(ReplayTest, StatPrintsEveryPeriodUntilStopped) {
  replayer_->totalAll = 1;
  std::FILE* out = std::tmpfile();
  {
    std::jthread task(
        [&](std::stop_token stop) { replayer_->Stat(std::chrono::milliseconds(1), out, stop); });
    while (std::ftell(out) < 200) std::this_thread::yield();
  }
  std::rewind(out);
  char line[128];
  ASSERT_TRUE(std::fgets(line, sizeof line, out));
  EXPECT_STREQ(line, "总: 1, 剩: 1, 效率: 0, 处理集群数: 0 \n");
  std::fclose(out);
}

}  // namespace
}  // namespace morvela::synclog::testing
