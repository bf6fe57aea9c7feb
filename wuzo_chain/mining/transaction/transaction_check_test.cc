#include "wuzo_chain/mining/transaction/transaction_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/testing/standins_testing.h"
#include "wuzo_chain/mining/transaction/transaction_check_queue.h"
#include "wuzo_chain/mining/transaction/transaction_check_queue_swap.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using testing::Node;

// The id is set directly instead of being hashed, so a case can pick its own store and pending
// keys; the inputs stay blank, as only their number counts.
std::shared_ptr<Tx_Pay> Tx(std::string id, size_t vins = 1, uint64_t lock = 0) {
  auto t = std::make_shared<Tx_Pay>();
  t->GetHash() = std::move(id);
  t->GetVin().resize(vins);
  t->Base().LockHeight = lock;
  return t;
}

TEST(WaitCheck, AnswersAtOnceWithoutImport) {
  Node node;
  TxCheck gate;
  auto& main = *node.env.LevelDB;
  auto stored = [&](const std::string& id) {
    ASSERT_TRUE(main.Set(std::string(cfg::DBKEY_Block_tx) + id, "tx").ok());
  };
  stored("kept");
  stored("markNoValue");
  ASSERT_TRUE(main.Save(std::string(cfg::DB_PRE_Tx_Not_Import) + "markNoValue", {}).ok());
  stored("markValue");
  ASSERT_TRUE(main.Set(std::string(cfg::DB_PRE_Tx_Not_Import) + "markValue", "1").ok());
  stored("markCommitted");
  std::string committedMark = std::string(cfg::DB_PRE_Tx_Not_Import) + "markCommitted";
  ASSERT_TRUE(main.Save(committedMark, {}).ok());
  std::string keys[] = {committedMark};
  ASSERT_TRUE(main.Commit(keys).ok());
  node.chain.pending.insert("pending");

  struct {
    const char* id;
    bool admit;
  } cases[] = {
      {"kept", false},         {"markNoValue", true}, {"markValue", true},
      {"markCommitted", true}, {"pending", false},    {"new", true},
  };
  // Of the six ids only the stored one without a mark and the pending one are refused; the marked
  // ones are admitted whether or not the mark holds a value.
  for (auto c : cases) EXPECT_EQ(WaitCheck(gate, node.env, *Tx(c.id)), c.admit) << c.id;
  EXPECT_TRUE(Tx("kept")->CheckHashExist(node.env));
  EXPECT_FALSE(Tx("new")->CheckHashExist(node.env));

  ResetImportTag(gate);  // nothing waits: a no-op
  EXPECT_FALSE(gate.IsImport);
}

TEST(WaitCheck, ImportHoldsChecksUntilBroadcast) {
  Node node;
  TxCheck gate;
  gate.BeginImport();
  std::atomic<int> answered{0};
  std::vector<std::jthread> checks;
  for (int i = 0; i < 3; i++) {
    // The index is copied into the thread, since the loop goes on changing it.
    checks.emplace_back([&, i] {
      EXPECT_TRUE(WaitCheck(gate, node.env, *Tx("t" + std::to_string(i))));
      answered++;
    });
  }
  auto waiting = [&] {
    std::lock_guard lock(gate.mu);
    return gate.waiting;
  };
  while (waiting() < 3) std::this_thread::yield();
  // A wake-up without the end of the import lets nothing through.
  gate.Cond.notify_all();
  while (waiting() < 3) std::this_thread::yield();
  EXPECT_EQ(answered, 0);
  {
    std::lock_guard lock(node.chain.mu);
    EXPECT_EQ(node.chain.exists, 0);
  }
  // This must come before clear(), which joins the three threads: they can return only after the
  // gate opens.
  broadcastAllowCheck(gate);
  checks.clear();
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(node.chain.maxInExist, 1);  // one after the other
}

TEST(CheckOutOfMemory, Figures) {
  auto text = [](uint64_t total, uint64_t avail) {
    return "MemTotal:       " + std::to_string(total) +
           " kB\nMemFree: 1 kB\nMemAvailable:   " + std::to_string(avail) + " kB\n";
  };
  EXPECT_FALSE(OutOfMemory(*ParseMeminfo(text(1000, 100))));  // 90.0 percent
  EXPECT_TRUE(OutOfMemory(*ParseMeminfo(text(1000, 99))));    // 90.1 percent
  EXPECT_FALSE(ParseMeminfo("MemTotal: 10 kB\n"));
  EXPECT_FALSE(ParseMeminfo(text(0, 0)));
  EXPECT_FALSE(CheckOutOfMemory("/nonexistent/meminfo"));
  // Reads the real file, so the test needs a system with /proc/meminfo; an unreadable file would
  // give an empty text, no figures and a failure.
  EXPECT_TRUE(ParseMeminfo(*[] {
    std::ifstream in("/proc/meminfo");
    std::stringstream ss;
    ss << in.rdbuf();
    return std::make_optional(ss.str());
  }()));
}

TEST(CheckQueues, ChecksBeforeThePools) {
  Node node;
  node.chain.height = 10;
  struct {
    const char* name;
    size_t vins;
    uint64_t lock;
    bool pooled;
  } cases[] = {
      {"100 inputs", 100, 10, true},
      {"101 inputs", 101, 10, false},
      {"lock height equal", 1, 10, true},
      {"lock height below", 1, 9, false},
  };
  for (auto c : cases) {
    // The cases share one node, so the growth of the count is compared and not the count itself.
    size_t before = node.chain.Added();
    checkMulticastTransaction(node.env, Tx(c.name, c.vins, c.lock));
    EXPECT_EQ(node.chain.Added() - before, c.pooled ? 1u : 0u) << c.name;
  }

  checkMulticastSwapTransaction(node.env, Tx("below", 1, 9));
  EXPECT_TRUE(node.chain.swaps.empty());
  checkMulticastSwapTransaction(node.env, Tx("equal", 1, 10));
  node.chain.height = 0;
  checkMulticastSwapTransaction(node.env, Tx("at zero", 1, 0));
  // Of the three swaps only "below" was dropped, its lock height of 9 being under the height of
  // 10.
  ASSERT_EQ(node.chain.swaps.size(), 2u);
  EXPECT_EQ(node.chain.swaps[1].second, services::Swap_Step_Promoter);
}

TEST(CheckQueues, TokensBoundTheChecks) {
  for (int tokens : {1, 2}) {
    std::atomic<int> running{0}, most{0}, done{0};
    std::atomic<bool> release{false};
    CheckQueue q(
        [&](const TxRef&) {
          int now = ++running;
          most = std::max(most.load(), now);
          while (!release) std::this_thread::yield();
          --running;
          ++done;
        },
        tokens, 4);
    // With one token the six elements just fit while the checks hold on: one running, one in the
    // worker waiting for a token, four in the queue. A seventh Put would wait for good, as release
    // is set only after this loop.
    for (int i = 0; i < 6; i++) ASSERT_TRUE(q.Put(Tx("q" + std::to_string(i))));
    // Every token is out while the first checks hold on; the rest wait in the worker.
    while (running < tokens) std::this_thread::yield();
    EXPECT_EQ(running, tokens);
    release = true;
    while (done < 6) std::this_thread::yield();
    EXPECT_EQ(most, tokens);
  }
}

TEST(CheckQueues, StopWithQueuedWork) {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  auto q = std::make_unique<CheckQueue>(
      [&](const TxRef&) {
        ++started;
        while (!release) std::this_thread::yield();
      },
      2);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(q->Put(Tx("s")));
  while (started < 2) std::this_thread::yield();
  // Set before reset(), whose destructor joins the pool: a check still spinning on release would
  // keep it from returning.
  release = true;
  q.reset();  // the running checks end; the queued ones are dropped
  EXPECT_LE(started, 50);
}

}  // namespace
}  // namespace wuzo_chain::mining
