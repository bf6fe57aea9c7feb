/*
 * Checks replays from the outside: a test registers handlers, appends encoded entries to a
 * cluster's store, runs the replay, then compares the recorded calls, the replayer's counters and
 * the exact log text. Replays within one test share the replayer, so its counters add up and its
 * dedup set spans the clusters; entries meant to be handled separately must therefore differ in
 * their data. Some tests tighten the replayer's public limits and pauses before replaying, to
 * reach a stop or a cut-off quickly.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fmt/format.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/redis_keys.h"
#include "morvela/synclog/replay_fixture.h"
#include "platform/mongo/client.h"

namespace morvela::synclog::testing {
namespace {

// Each case takes the next cluster number, so its store, resume key and progress slots are its
// own. The replay starts at the resume point itself, not after it, and a value that is missing,
// zero, negative or no number means sequence 1.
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
      // The cluster number in the payload keeps one case's entries from being dropped as
      // duplicates of another's.
      store->Append(LogRecord(700, "p" + std::to_string(cluster) + "-" + std::to_string(k)));
    }
    if (c.resume) {
      ASSERT_FALSE(redis_->Set(ConsumerSeqKey(cluster), *c.resume));
    }
    size_t before = recorder_.Calls(700).size();
    Replay(cluster);
    // With resume point 2 and 3 records, sequences 2 and 3 are loaded: 3 - 2 + 1 = 2. Zero needs
    // its own branch, as the formula would give 4.
    uint64_t expectCalls = c.firstLoaded == 0 ? 0 : c.records - c.firstLoaded + 1;
    EXPECT_EQ(recorder_.Calls(700).size() - before, expectCalls);
    EXPECT_EQ(store->Loads(), expectCalls);
    EXPECT_EQ(replayer_->maxClusterStat(cluster).load(), uint64_t(c.records));
    // The slot ends at the last sequence passed, skipped ones included. A resume point of 5 over 3
    // records leaves it at 4, one before the resume point.
    EXPECT_EQ(replayer_->clusterStat(cluster).load(), c.statAfter);
    ++cluster;
  }
  // The remaining count keeps the sequences a resume point skipped.
  EXPECT_EQ(replayer_->totalAll.load(), 18u);
  // Four cases consume 3 entries each and resume point 2 consumes 2, which makes 14. The 4 left of
  // 18 are one entry before resume point 2 and three before resume point 5.
  EXPECT_EQ(replayer_->totalConsumer.load(), 14u);
}

// One bad entry must not end the replay: the eight between the two good ones are each consumed
// without a handler call, and the last is still delivered with its own append time.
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
  // The base64 text decodes to the single byte 0xFF, a varint whose continuation bit promises a
  // byte that is not there.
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
  // Searching again from one past the first match proves that the tag occurs exactly once: of all
  // the bad entries, only the malformed JSON gets this line.
  EXPECT_EQ(log.find("PipelineHandlerCommon", log.find("PipelineHandlerCommon") + 1),
            std::string::npos)
      << log;
}

TEST_F(ReplayTest, SingleChatIsReplayedByTheSmallerCluster) {
  recorder_.Register(MSGID_imnew_send_msg);
  std::string entry =
      LogRecord(MSGID_imnew_send_msg, UserMessage(AddrInCluster(17), AddrInCluster(5)));
  // Cluster 17 goes first on purpose of the check: if passing an entry over marked its data as
  // seen, cluster 5's identical copy would be dropped as a duplicate.
  for (int64_t c : {17, 5, 9}) {
    Store(c)->Append(entry);
    Replay(c);
  }
  auto calls = recorder_.Calls(MSGID_imnew_send_msg);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cluster, 5);
  EXPECT_EQ(replayer_->singleMsgCountLog.load(), 3u);
  EXPECT_EQ(replayer_->singleMsgCount.load(), 1u);
  // The numbers are the replaying cluster, the sender's and the receiver's. Cluster 9 is neither
  // of the two, so it logs an error, while cluster 17 passes its copy over silently.
  EXPECT_EQ(Log(), "error 消息计算集群ID错误, 9-17-5\n");

  // An empty sender address is cluster 0: nobody replays the entry, silently.
  Store(6)->Append(LogRecord(MSGID_imnew_send_msg, UserMessage("", AddrInCluster(6))));
  // A payload that is not a user message is refused with a line naming cluster and sequence.
  Store(6)->Append(LogRecord(MSGID_imnew_send_msg, std::string("\x0a\x05\x01", 3)));
  // The second payload announces five bytes for field 1 but carries one, hence the unexpected EOF.
  // Both entries still count as single-chat entries read, taking that counter from 3 to 5.
  Replay(6);
  EXPECT_EQ(recorder_.Calls(MSGID_imnew_send_msg).size(), 1u);
  EXPECT_EQ(replayer_->singleMsgCountLog.load(), 5u);
  EXPECT_EQ(Log(),
            "error 消息计算集群ID错误, 9-17-5\n"
            "warning cluster 6 seq 2 refused: user message does not decode: unexpected EOF\n");
  Summary sum = replayer_->Summarize();
  EXPECT_EQ(sum.read, 5u);
  EXPECT_EQ(sum.handled, 1u);
  EXPECT_EQ(sum.passedOver, 3u);  // cluster 17's copy, cluster 9's, and cluster 0's
  EXPECT_EQ(sum.refused, 1u);
}

TEST_F(ReplayTest, AMessageToOneselfIsPassedOverAndAddressesKeepTheirClusters) {
  recorder_.Register(MSGID_imnew_send_msg);
  std::string me = AddrInCluster(8), other = AddrInCluster(12);
  // The same addresses again and again in one replay, as a cluster's log has them: each entry is
  // still placed by its own pair.
  for (char k = 1; k <= 3; ++k) {
    // 0x40 is the key of field 8 as a varint (8 << 3), and k is its value. Without it the second
    // and third rounds would be passed over as duplicates.
    std::string time = {'\x40', k};  // field 8, the time: no two entries alike
    for (const auto& [from, to] : {std::pair{me, me}, {me, other}, {other, me}}) {
      Store(8)->Append(LogRecord(MSGID_imnew_send_msg, UserMessage(from, to) + time));
    }
  }
  Replay(8);
  // Cluster 8 is smaller than 12, so it handles both directions of the chat: two entries in each
  // of three rounds. The message to oneself is the third in each round.
  EXPECT_EQ(recorder_.Calls(MSGID_imnew_send_msg).size(), 6u);
  Summary sum = replayer_->Summarize();
  EXPECT_EQ(sum.read, 9u);
  EXPECT_EQ(sum.passedOver, 3u);
  // A message to oneself belongs to this cluster and is counted here, although it is then passed
  // over.
  EXPECT_EQ(replayer_->singleMsgCount.load(), 9u);
  EXPECT_EQ(Log(), "");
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
  // Three copies of "same" over two clusters give one call and "other" gives the second, so
  // duplicates are recognised across stores.
  EXPECT_EQ(recorder_.Calls(7004).size(), 2u);
  // All ten calls are attempts at the first copy. Its data stays marked as seen after the failure,
  // so the second copy makes no call.
  EXPECT_EQ(recorder_.Calls(700).size(), 10u);
}

// A duplicate-key error is not worth repeating: that handler is called once and nothing is logged.
// The other error is tried ten times and logged once, after the last attempt.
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

TEST_F(ReplayTest, EveryEntryIsCountedOnceAndRefusalsAreNamed) {
  recorder_.Register(700);
  recorder_.Register(7004, "group not found");
  // Four entries are refused here, so sequences 4 and 5 get their own lines while 6 and 7 go into
  // the closing "2 more" line.
  replayer_->refusedLines = 2;
  auto store = Store(3);
  store->Append(LogRecord(700, "ok"));        // 1 handled
  store->Append(LogRecord(700, "ok"));        // 2 duplicate: passed over
  store->Append(LogRecord(12345, "nobody"));  // 3 no handler: passed over
  store->Append("\xff\xff");                  // 4 refused
  store->Append("");                          // 5 refused
  store->Append(LogRecord(700, "gone"));      // 6 removed: refused
  store->Remove(6);
  store->Append(RawLogRecord(700, R"({"body":{}})"));  // 7 no envelope: refused
  store->Append(LogRecord(7004, "x"));                 // 8 failed
  // Sequence 6 is reported lost, 40 bytes in all. It is still read and refused as well, so it
  // counts in both lost and refused.
  store->SetLost({{6}, 40});
  Replay(3);
  Summary sum = replayer_->Summarize();
  EXPECT_EQ(sum.claimed, 0u);  // LogData alone claims nothing
  EXPECT_EQ(sum.replayed, 1u);
  EXPECT_EQ(sum.read, 8u);
  EXPECT_EQ(sum.handled + sum.passedOver + sum.refused + sum.failed, sum.read);
  EXPECT_EQ(sum.handled, 1u);
  EXPECT_EQ(sum.passedOver, 2u);
  EXPECT_EQ(sum.refused, 4u);
  EXPECT_EQ(sum.failed, 1u);
  EXPECT_EQ(sum.lost, 1u);
  // The failed handler alone makes the run incomplete; refused and lost entries do not affect the
  // exit status.
  EXPECT_TRUE(sum.Incomplete());
  std::string log = Log();
  EXPECT_NE(log.find("warning cluster 3: lost sequences 6-6, 40 bytes\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("warning cluster 3 seq 4 refused: not a log entry"), std::string::npos) << log;
  EXPECT_NE(log.find("warning cluster 3 seq 5 refused: empty record\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("seq 6 refused"), std::string::npos) << log;
  EXPECT_NE(log.find("warning cluster 3: 2 more entries refused\n"), std::string::npos) << log;
  EXPECT_EQ(sum.Line("sync"),
            "sync: clusters claimed 0, replayed 1, skipped 0; entries read 8, handled 1, passed "
            "over 2, refused 4, failed 1; lost sequences 1");

  // A cluster whose store directory is missing is skipped with a line, and nothing is created.
  stores_.Missing("root/db-4");
  Replay(4);
  EXPECT_EQ(replayer_->Summarize().skipped, 1u);
  EXPECT_NE(Log().find("warning cluster 4 skipped: root/db-4: no such store directory"),
            std::string::npos)
      << Log();
}

TEST_F(ReplayTest, DeeplyNestedDataIsRefusedAndTheReplayGoesOn) {
  recorder_.Register(700);
  // A million levels under a key the message does not know: more than any call stack holds.
  std::string arrays = R"({"body":{},"x":)", objects = arrays;
  for (int i = 0; i < 1000000; i++) {
    arrays += '[';
    objects += R"({"y":)";
  }
  // Both texts are closed properly and are well-formed JSON, so only the depth limit can refuse
  // them.
  arrays += std::string(1000000, ']') + "}";
  objects += "0" + std::string(1000000, '}') + "}";
  auto store = Store(5);
  // No handler for 706 is registered in this test, yet the entry must be refused rather than
  // passed over: single-chat entries are decoded before a handler is looked up.
  store->Append(RawLogRecord(706, arrays));   // a single-chat entry, decoded first
  store->Append(RawLogRecord(700, objects));  // an entry with a handler
  store->Append(LogRecord(700, "after"));
  Replay(5);
  Summary sum = replayer_->Summarize();
  EXPECT_EQ(sum.read, 3u);
  EXPECT_EQ(sum.refused, 2u);
  EXPECT_EQ(sum.handled, 1u);
  ASSERT_EQ(recorder_.Calls(700).size(), 1u);
  const std::string log = Log();
  for (const char* line :
       {"warning cluster 5 seq 1 refused: envelope does not decode",
        "warning cluster 5 seq 2 refused: envelope does not decode", "nested deeper than"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(ReplayTest, ARunOfUnreachableCallsStopsTheMode) {
  // The handler's server is gone: each call fails with the client's "unavailable" cause.
  Register(700, [](int64_t, std::span<const uint8_t>, int64_t) {
    return platform::error::Error::New("Error 2013 (HY000): Lost connection to server");
  });
  recorder_.Register(7004);
  replayer_->maxFailures = 5;
  replayer_->retryPause = std::chrono::milliseconds(0);
  // With no time to retry, each entry adds one failure to the run, so the limit of 5 can be
  // counted in entries.
  replayer_->retryTotal = std::chrono::milliseconds(0);
  auto store = Store(1);
  for (int k = 0; k < 3; ++k) store->Append(LogRecord(700, "a" + std::to_string(k)));
  // A success between failures starts the count again.
  store->Append(LogRecord(7004, "fine"));
  for (int k = 0; k < 10; ++k) store->Append(LogRecord(700, "b" + std::to_string(k)));
  Replay(1);
  EXPECT_TRUE(replayer_->Stopped());
  // Without the reset by "fine", the three "a" failures would count on and the mode would stop at
  // b1, after 6 reads. With it the stop comes at b4, leaving b5 to b9 unread.
  Summary sum = replayer_->Summarize();
  // Three failures, a success, then five more: the next entry is not read.
  EXPECT_EQ(sum.read, 9u);
  EXPECT_EQ(sum.failed, 8u);
  EXPECT_EQ(sum.handled, 1u);
  EXPECT_EQ(sum.skipped, 1u);  // the cluster was left unfinished
  EXPECT_EQ(sum.stoppedBy,
            "MySQL failed 5 calls in a row: Error 2013 (HY000): Lost connection to server");
  EXPECT_NE(Log().find("error stopping: MySQL failed 5 calls"), std::string::npos) << Log();
  // No further cluster starts.
  Store(2)->Append(LogRecord(7004, "later"));
  Replay(2);
  // The stopped mode is noticed before anything is loaded, and the cluster still counts as
  // skipped, next to the unfinished one.
  EXPECT_EQ(Store(2)->Loads(), 0u);
  EXPECT_EQ(replayer_->Summarize().skipped, 2u);
}

// What counts is whether the server answered: a duplicate key or a WRONGTYPE reply is an error
// from a live server, so it names none. Wrapping an error in context must not hide its cause.
TEST_F(ReplayTest, UnreachableServersAreToldApart) {
  using platform::error::Error;
  EXPECT_EQ(UnreachableServer(Error::New("Error 2013 (HY000): Lost connection to server")),
            Server::MySQL);
  EXPECT_EQ(UnreachableServer(platform::error::Wrap(
                "ctx", Error::New("Error 2002 (HY000): Can't connect to server"))),
            Server::MySQL);
  EXPECT_EQ(UnreachableServer(Error::New("Error 1062 (23000): Duplicate entry")), std::nullopt);
  EXPECT_EQ(UnreachableServer(platform::error::Wrap("x", platform::mongo::ErrUnavailable)),
            Server::MongoDB);
  EXPECT_EQ(UnreachableServer(Error::New("mongo: duplicate key")), std::nullopt);
  platform::redis::Options dead;
  // Relies on nothing listening on this local port, so that the connection itself fails.
  dead.addr = "127.0.0.1:1";
  platform::redis::Client down(dead);
  EXPECT_EQ(UnreachableServer(down.Ping()), Server::Redis);
  EXPECT_EQ(UnreachableServer(Error::New("redis: WRONGTYPE")), std::nullopt);
}

// The envelope carries 706 but the log entry 700, and only the handler of 700 runs. The entry
// without a handler is passed over without a log line.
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

// An unreadable key must not be taken for a missing one: that would mean resume point 0 and replay
// the whole cluster again. Nothing is loaded, and the zero retry pause set by the fixture keeps
// the test quick.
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
  // The death test runs the replay in a child process and matches its stderr, not the captured
  // log, so the replayer here lives on for the checks below.
  EXPECT_EXIT(Replay(4), ::testing::ExitedWithCode(2), "open root/db-4: permission denied");
  EXPECT_FALSE(replayer_->newFileStoreIndex(4, "root").has_value());
  // Valid indexes end at 1000, the last slot of the store table; 1001 must give an error instead
  // of reaching past it.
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
  // Remaining is 12 - 6 = 6, and the rate is the 6 consumed since prev, which starts at 0. The
  // last two figures are process-wide counters that the fixture does not reset, so this expects
  // them untouched.
  EXPECT_EQ(replayer_->StatLines(prev),
            "集群：3, 总seq：10, 消费seq：4 \n"
            "总: 12, 剩: 6, 效率: 6, 处理集群数: 2 \n"
            "单聊log数: 5-4-0-0 \n");
  replayer_->totalConsumer = 8;
  // The call above left prev at 6, so the rate is now 8 - 6 = 2. The unchanged cluster line is cut
  // off by its length in bytes, as substr counts them.
  EXPECT_EQ(
      replayer_->StatLines(prev).substr(std::string("集群：3, 总seq：10, 消费seq：4 \n").size()),
      "总: 12, 剩: 4, 效率: 2, 处理集群数: 2 \n"
      "单聊log数: 5-4-0-0 \n");
}

TEST_F(ReplayTest, StatPrintsEveryPeriodUntilStopped) {
  replayer_->totalAll = 1;
  std::FILE* out = std::tmpfile();
  {
    // One period prints 70 bytes here, so 200 bytes are reached only in the third period. Leaving
    // the block requests the stop and joins the task, so nothing writes to the file once it is
    // rewound.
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

TEST_F(ReplayTest, ProgressCountersAddUpOverConcurrentClusters) {
  recorder_.Register(700);
  recorder_.Register(MSGID_imnew_send_msg);
  constexpr int kClusters = 16;
  constexpr int kEntries = 600;  // per cluster, every other one a single chat
  for (int64_t c = 1; c <= kClusters; ++c) {
    // The peer's cluster is c + 100, so c is the smaller of the two and must handle each of its
    // chats.
    std::string chat = UserMessage(AddrInCluster(c), AddrInCluster(c + 100));
    auto store = Store(c);
    for (int k = 0; k < kEntries; ++k) {
      // The extra member sits outside the body: it makes each entry's data unique for the dedup
      // set without changing the message a handler receives.
      std::string unique = fmt::format(R"(,"n":"{}-{}")", c, k);
      store->Append(k % 2 == 0 ? LogRecord(700, "p", 0, 0, unique)
                               : LogRecord(MSGID_imnew_send_msg, chat, 0, 0, unique));
    }
  }
  // Holds the tasks until all 16 are running, so that their updates to the shared counters really
  // overlap.
  std::barrier start(kClusters);
  {
    std::vector<std::jthread> tasks;
    for (int64_t c = 1; c <= kClusters; ++c) {
      // c is captured by value because the loop changes it while the tasks run.
      tasks.emplace_back([&, c] {
        start.arrive_and_wait();
        Replay(c);
      });
    }
  }
  constexpr uint64_t kAll = kClusters * kEntries;
  EXPECT_EQ(replayer_->totalAll.load(), kAll);
  // 16 clusters of 600 entries make 9600. Tasks publish their progress in batches, so an exact
  // total also shows that each one published its remainder at the end.
  EXPECT_EQ(replayer_->totalConsumer.load(), kAll);
  EXPECT_EQ(replayer_->singleMsgCountLog.load(), kAll / 2);
  EXPECT_EQ(replayer_->singleMsgCount.load(), kAll / 2);
  EXPECT_EQ(recorder_.Calls(700).size() + recorder_.Calls(MSGID_imnew_send_msg).size(), kAll);
  Summary sum = replayer_->Summarize();
  EXPECT_EQ(sum.replayed, uint64_t{kClusters});
  EXPECT_EQ(sum.read, kAll);
  EXPECT_EQ(sum.handled, kAll);
  for (int64_t c = 1; c <= kClusters; ++c) {
    EXPECT_EQ(replayer_->clusterStat(c).load(), uint64_t{kEntries}) << c;
  }
  uint64_t prev = 0;
  std::string lines = replayer_->StatLines(prev);
  // Every cluster is finished and prints no line of its own, so the totals come first. With prev
  // at 0 the rate equals the whole 9600.
  EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
            fmt::format("总: {}, 剩: 0, 效率: {}, 处理集群数: 0 \n", kAll, kAll));
}

}  // namespace
}  // namespace morvela::synclog::testing
