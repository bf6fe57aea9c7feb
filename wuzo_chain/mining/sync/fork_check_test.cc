/*
 * Runs the fork repair and the restart watchdog against simulated neighbours on a manual clock.
 * TwoBranches gives a node and a peer that share blocks up to height 6 and then differ, and the
 * repair tests compare links, stored blocks and the number of questions asked. Hooks on the peers
 * replace chosen answers to offer a branch without a junction, no newest block, or blocks with
 * broken signatures. Watched runs the watchdog as a task whose neighbour's height is set by the
 * test.
 */
#include "wuzo_chain/mining/sync/fork_check.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/testing/sync_testing.h"
#include "wuzo_chain/protos/blockhead.rec.h"
#include "wuzo_chain/protos/blockheadandtxs.rec.h"

namespace wuzo_chain::mining {
namespace fork_check_test {

namespace cfg = wuzo_chain::config;
using std::chrono::seconds;
using synctest::ManualClock;
using synctest::Node;
using synctest::Peers;
using Answer = std::optional<Result<std::optional<std::string>>>;

// Node a follows blocks 1 to 12; its neighbour c shares 1 to 6 and then built 7' to 9' itself.
struct TwoBranches {
  // The loop imports main[1] to main[5], which are heights 2 to 6, so c's own three blocks start
  // at 7. The main list ends at height 12, of which a has counted 11.
  TwoBranches() : a(clock), c(clock) {
    auto g1 = a.MakeGenesis();
    EXPECT_FALSE(c.ImportGenesis(g1));
    main.push_back(g1);
    auto grown = a.Grow(11);
    main.insert(main.end(), grown.begin(), grown.end());
    for (int i = 1; i < 6; ++i) EXPECT_FALSE(c.Import(main[i]));
    c.nonce = 5;
    branch = c.Grow(3);
    peers.Add("peer-c", c.core.get());
    sync = synctest::MakeSync(a, peers);
  }
  // Both helpers take heights: main starts at height 1 and branch at height 7, so Main(6) is
  // main[5] and Branch(7) is branch[0].
  const std::string& Main(int height) { return main[height - 1]->BH->Hash; }
  const std::string& Branch(int height) { return branch[height - 7]->BH->Hash; }

  // The clock comes first because a and c are built on it, and sync comes last so that it is
  // destroyed before the nodes and peers it was made from.
  ManualClock clock;
  Node a, c;
  std::vector<BlockHeadVORef> main, branch;
  Peers peers;
  std::unique_ptr<SyncNode> sync;
};

// The outer fixture only confirms the starting state. Each case builds its own, since a repair
// changes the store and ForkCheck uses up its flag.
TEST(ForkRepair, TheJunctionIsRelinkedToTheBranch) {
  TwoBranches t;
  ASSERT_EQ(t.a.chain().GetCurrentBlock(), 11u);
  ASSERT_FALSE(t.a.Stored(t.Branch(7)));
  struct Case {
    const char* name;
    std::function<void(TwoBranches&)> run;
    int fetched;
  };
  // ForkCheck fetches 9', 8' and 7' and finds block 6 in the store. The repair fetches every block
  // it visits, block 6 included, which makes four.
  std::vector<Case> cases = {
      {"fork check from the upper branch block",
       [](TwoBranches& t) { ForkCheck(*t.sync, t.Branch(9)); }, 3},
      {"repair from the neighbours' newest block",
       [](TwoBranches& t) { EXPECT_FALSE(AutoFixBlockNextHash(*t.sync)); }, 4},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    TwoBranches t;
    cs.run(t);
    // Each branch head missing locally was fetched and stored; the junction points at 7'.
    EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), cs.fetched);
    for (int h = 7; h <= 9; ++h) EXPECT_TRUE(t.a.Stored(t.Branch(h))) << h;
    EXPECT_EQ(t.a.Head(t.Main(6))->Nextblockhash, t.Branch(7));
    EXPECT_EQ(t.a.Head(t.Branch(8))->Nextblockhash, t.Branch(9));  // as the neighbour links it
  }
}

// The first call is harmless by design of its start, yet it sets the flag. The second has a real
// branch to walk and must return before it asks a peer anything.
TEST(ForkRepair, ForkCheckRunsOnce) {
  TwoBranches t;
  const std::string linked = t.a.Head(t.Main(5))->Nextblockhash;
  // A start on the main chain is its own junction: nothing is fetched or rewritten.
  ForkCheck(*t.sync, t.Main(5));
  EXPECT_EQ(t.a.chain().StopSyncBlock.load(), 1u);
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), 0);
  EXPECT_EQ(t.a.Head(t.Main(5))->Nextblockhash, linked);
  ForkCheck(*t.sync, t.Branch(9));
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), 0);
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_heightBlock), 0);
  EXPECT_FALSE(t.a.Stored(t.Branch(9)));
}

// Heads 100 to 149 linked to each other and to nothing the node knows.
std::map<std::string, std::string> EndlessBranch(std::string* top) {
  std::map<std::string, std::string> byHash;
  std::string prev = "nowhere";
  for (uint64_t h = 100; h < 150; ++h) {
    BlockHeadVO vo;
    vo.BH = std::make_shared<BlockHead>();
    vo.BH->Height = h;
    vo.BH->Previousblockhash = prev;
    // The hash is built once height and parent are set, because the next head takes it as its
    // parent.
    vo.BH->BuildBlockHash();
    prev = vo.BH->Hash;
    byHash[prev] = *vo.Proto();
  }
  *top = prev;
  return byHash;
}

// Both walks get 50 linked heads that never meet the main chain. With a local height of 11 they
// take heads 149 down to 139 and give up without changing a link.
TEST(ForkRepair, WalksStopAtTheLocalHeight) {
  std::string top;
  auto heads = EndlessBranch(&top);
  protos::BlockHeadAndTxs newest;
  ASSERT_FALSE(newest.Unmarshal(heads[top]));
  // The newest-block question is answered with a bare head, so the head is taken out of the full
  // record that the block question returns.
  const std::string newestHead = *newest.Bh->Marshal();
  for (bool repair : {false, true}) {
    SCOPED_TRACE(repair);
    TwoBranches t;
    std::map<int, std::string> links;
    for (int h = 1; h <= 12; ++h) links[h] = t.a.Head(t.Main(h))->Nextblockhash;
    // An empty Answer leaves the question to the peer itself, while an empty string option inside
    // it is an answer that carries no block.
    t.peers.SetHook([&](uint64_t msgid, const std::string& payload) -> Answer {
      if (msgid == cfg::MSGID_getBlockLastCurrent) return std::optional<std::string>(newestHead);
      if (msgid != cfg::MSGID_getBlockHeadVO) return std::nullopt;
      auto it = heads.find(payload);
      if (it == heads.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    });
    if (repair) {
      EXPECT_EQ(AutoFixBlockNextHash(*t.sync), ErrForkNoJunction);
    } else {
      ForkCheck(*t.sync, top);
    }
    // As many heads as the local height, of the 50 the neighbour would hand out.
    EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), 11);
    for (int h = 1; h <= 12; ++h) EXPECT_EQ(t.a.Head(t.Main(h))->Nextblockhash, links[h]) << h;
  }
}

// The heights are still answered, so the repair gets as far as asking for the newest block. The
// empty answer must stop it before it fetches or writes anything.
TEST(ForkRepair, RepairWithoutANewestBlockChangesNothing) {
  TwoBranches t;
  t.peers.SetHook([](uint64_t msgid, const std::string&) -> Answer {
    if (msgid == cfg::MSGID_getBlockLastCurrent) return std::optional<std::string>();
    return std::nullopt;
  });
  auto before = t.a.Blocks();
  EXPECT_EQ(AutoFixBlockNextHash(*t.sync), ErrForkNoNewestBlock);
  EXPECT_EQ(t.a.Blocks(), before);
  EXPECT_EQ(t.peers.Asked(cfg::MSGID_getBlockHeadVO), 0);
}

// The forged blocks keep their heights and link properly from block 6 upward, so the order checks
// in CheckBranch pass and the refusal has to come from the signatures.
TEST(ForkRepair, ABranchNotSignedByItsWitnessesIsNeitherStoredNorLinked) {
  TwoBranches t;
  // Copies of 7' to 9', each changed under its witness's signature and linked to the one before.
  std::vector<BlockHeadVORef> forged;
  std::string prev = t.Main(6);
  for (const auto& b : t.branch) {
    auto f = std::make_shared<BlockHeadVO>(*b);
    f->BH = std::make_shared<BlockHead>(*b->BH);
    // Changing the time gives a new hash, while the signatures copied from the original block stay
    // as they were.
    f->BH->Time++;
    f->BH->Previousblockhash = prev;
    f->BH->Nextblockhash.clear();
    f->BH->Hash.clear();
    f->BH->BuildBlockHash();
    // The previous forged block is linked forward only now, when this block's new hash is known.
    if (!forged.empty()) forged.back()->BH->Nextblockhash = f->BH->Hash;
    prev = f->BH->Hash;
    forged.push_back(f);
  }
  std::map<std::string, std::string> byHash;
  for (const auto& f : forged) byHash[f->BH->Hash] = *f->Proto();
  const std::string newest = *forged.back()->BH->Proto();
  t.peers.SetHook([&](uint64_t msgid, const std::string& payload) -> Answer {
    if (msgid == cfg::MSGID_getBlockLastCurrent) return std::optional<std::string>(newest);
    if (msgid != cfg::MSGID_getBlockHeadVO) return std::nullopt;
    auto it = byHash.find(payload);
    // A hash outside the forged set goes to the real peer, which can supply block 6, so the walk
    // does reach the junction.
    if (it == byHash.end()) return std::nullopt;
    return std::optional<std::string>(it->second);
  });
  const std::string linked = t.a.Head(t.Main(6))->Nextblockhash;
  const auto before = t.a.Blocks();
  // True means an error came back; the checks below show that the store and the junction's link
  // are unchanged.
  EXPECT_TRUE(AutoFixBlockNextHash(*t.sync));
  EXPECT_EQ(t.a.Blocks(), before);
  EXPECT_EQ(t.a.Head(t.Main(6))->Nextblockhash, linked);
  for (const auto& f : forged) EXPECT_FALSE(t.a.Stored(f->BH->Hash));
}

// The watchdog of a node whose neighbour reports a height the test sets.
struct Watched {
  // The only peer is the node's own core, with its height answer replaced by the remote value.
  // SyncBlockFinish has to be true, or each tick would restart the stall timer and it would never
  // fire.
  Watched() : a(clock) {
    a.MakeGenesis();
    a.Grow(4);
    peers.Add("self", a.core.get());
    peers.SetHook([this](uint64_t msgid, const std::string&) -> Answer {
      if (msgid != cfg::MSGID_heightBlock) return std::nullopt;
      return std::optional<std::string>(synctest::HeightAnswer(remote.load()));
    });
    sync = synctest::MakeSync(a, peers);
    sync->restart = [this] {
      restarts++;
      return Error();
    };
    a.node->Context().Settings().EnableRestart.store(true);
    a.chain().SyncBlockFinish.store(true);
    scope = std::make_unique<platform::clock::Scope>(clock, clock);
  }
  // The scope is ended first by hand. Members go in reverse order, so the atomics declared after
  // it would otherwise be gone before the scope whose task writes them.
  ~Watched() { scope.reset(); }
  void Start() {
    scope->Start([this](std::stop_token st) {
      GoChainRestart(*sync, st);
      ended = true;
    });
    clock.Settle();
  }

  ManualClock clock;
  Node a;
  Peers peers;
  std::unique_ptr<SyncNode> sync;
  std::unique_ptr<platform::clock::Scope> scope;
  std::atomic<uint64_t> remote{0};
  std::atomic<int> restarts{0};
  std::atomic<bool> ended{false};
};

// A neighbour 10 ahead causes no restart while the chain grows. On a stalled chain, 2 ahead ends
// the watchdog quietly and 3 ahead leads to one repair and one restart.
TEST(Watchdog, FiresOnlyOnAStalledChainBehindItsNeighbours) {
  struct Case {
    const char* name;
    uint64_t ahead;
    bool grows;
    bool ends;
    int restarts;
  };
  for (const Case& cs :
       {Case{"a growing chain", 10, true, false, 0}, Case{"neighbours 2 ahead", 2, false, true, 0},
        Case{"neighbours 3 ahead", 3, false, true, 1}}) {
    SCOPED_TRACE(cs.name);
    Watched w;
    const uint64_t height = w.a.chain().GetCurrentBlock();
    w.remote = height + cs.ahead;
    w.Start();
    for (int minute = 1; minute <= 40; ++minute) {
      if (cs.grows) {
        Chain& c = w.a.chain();
        // Four blocks a minute is the smallest growth that satisfies cur > check + 3, so every
        // tick moves the timer on.
        c.SetCurrentBlock(c.GetCurrentBlock() + 4, c.GetCurrentBlockHash());
        w.remote = c.GetCurrentBlock() + cs.ahead;
      }
      w.clock.Advance(seconds(60));
      // The timer runs 30 minutes from the last tick that saw growth.
      if (minute < 30) {
        ASSERT_FALSE(w.ended.load()) << minute;
      }
    }
    EXPECT_EQ(w.ended.load(), cs.ends);
    EXPECT_EQ(w.restarts.load(), cs.restarts);
    // A stalled chain asks for heights once when the timer fires, and the repair asks once more. A
    // growing chain never gets that far.
    EXPECT_EQ(w.peers.Asked(cfg::MSGID_heightBlock), cs.grows ? 0 : 1 + cs.restarts);
    EXPECT_EQ(w.peers.Asked(cfg::MSGID_getBlockLastCurrent), cs.restarts);
    // The flag is set only on the path that repairs, so it matches the number of restarts.
    EXPECT_EQ(w.a.chain().StopSyncBlock.load(), uint32_t(cs.restarts));
  }
}

TEST(Watchdog, OffWithoutTheSetting) {
  Watched w;
  w.a.node->Context().Settings().EnableRestart.store(false);
  w.Start();
  // The watchdog returns before its loop, so the task has ended although the clock was never
  // advanced.
  EXPECT_TRUE(w.ended.load());
}

}  // namespace fork_check_test
}  // namespace wuzo_chain::mining
