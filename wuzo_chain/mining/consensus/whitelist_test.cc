/*
 * Tests how a whitelist looks up, accepts and drops the network addresses of elected witnesses.
 * The fixture tests run one node on a manual clock: they fill the node's state maps directly or
 * through an election, let the whitelist act, and compare those maps with what a recording net
 * took in. Because the clock moves only when told to, lookup times can be compared to the second.
 * The last test joins three nodes over memnet instead, where handlers run on engine threads, so it
 * guards its shared data with a mutex and waits on a condition variable.
 */
#include "wuzo_chain/mining/consensus/whitelist.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/clock/testing/manual_clock.h"
#include "quellnet/message_center/routing.h"
#include "quellnet/message_center/testing/test_host.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/election.h"
#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/protos/repeated_bytes.rec.h"

namespace wuzo_chain::mining {
namespace {

using namespace std::chrono_literals;
using platform::clock::Duration;
using platform::clock::testing::ManualClock;
namespace host = quellnet::message_center::testing;
namespace mc = quellnet::message_center;

const std::string kStart = "start-block-hash";

// The raw address bytes: the node's maps are keyed by them and lookup messages carry them, so one
// helper serves both.
std::string Key(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

// A view without ownership. A temporary string passed here lives to the end of the full
// expression, which covers the call that reads it.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Records what goes out and keeps a whitelist of its own.
class RecordingNet final : public WhitelistNet {
 public:
  explicit RecordingNet(ManualClock& clock) : clock_(clock) {}
  struct Sent {
    uint64_t msgid;
    std::string to;  // empty for a multicast
    std::vector<std::string> bss;
    // Counted from ManualClock::kStart, so a test subtracts its own starting offset before
    // comparing.
    Duration at;
  };
  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override {
    return Record(msgid, "", content);
  }
  Error SendP2pMsg(uint64_t msgid, const NetAddr& to, const std::string& content) override {
    return Record(msgid, to, content);
  }
  // True only when id was not yet in the set; adding it again changes nothing.
  bool AddWhiteList(const NetAddr& id) override {
    std::lock_guard l(mu_);
    return white_.insert(id).second;
  }
  bool DelWhiteList(const NetAddr& id) override {
    std::lock_guard l(mu_);
    return white_.erase(id) > 0;
  }
  // Hands over the log and leaves it empty, so each call shows just what was sent since the one
  // before.
  std::vector<Sent> Taken() {
    std::lock_guard l(mu_);
    return std::exchange(sent_, {});
  }
  std::set<std::string> White() {
    std::lock_guard l(mu_);
    return white_;
  }

 private:
  // Both send paths end here. Content that does not decode as RepeatedBytes fails the test, yet
  // the sender still gets success.
  Error Record(uint64_t msgid, std::string to, const std::string& content) {
    protos::RepeatedBytes rb;
    EXPECT_FALSE(rb.Unmarshal(content));
    std::lock_guard l(mu_);
    sent_.push_back({msgid, std::move(to), rb.Bss, clock_.Now() - ManualClock::kStart});
    return {};
  }
  ManualClock& clock_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::set<std::string> white_;
};

// One node (keys of seeds 1 to 3, coinbase 1) that knows candidates 1 to 4.
class Whitelists : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = testing::TestNode::Make(clock_, clock_, {.seeds = {1, 2, 3}});
    ASSERT_TRUE(n) << n.error().Text();
    node_ = std::move(*n);
    // Seed 4 is a candidate but not one of the node's own seeds, so it plays the foreign witness;
    // the fake keystore can still derive its keys.
    for (uint8_t seed = 1; seed <= 4; ++seed) {
      Backup().addWitness(node_->Env(), Ks().Puk(seed), 100);
    }
    // Built last, because Context() takes pointers into node_.
    wl_ = std::make_unique<Whitelist>(Context());
  }
  void TearDown() override {
    // The whitelist goes first, as it points into the node. TearDown also runs after a failed
    // assertion in SetUp, when node_ may still be null.
    wl_.reset();
    if (node_) node_->LongChain().WitnessChain.reset();
  }
  WhitelistContext Context() {
    WhitelistContext c;
    c.State = &node_->State();
    c.Clock = &clock_;
    // Tasks and Clock are the same manual clock, so the ticker runs only as a test advances time.
    c.Tasks = &clock_;
    c.Keystore = &Ks();
    c.Password = std::string(testing::kTestPassword);
    c.Net = &net_;
    c.Self = "self-net";
    c.StartBlockHash = kStart;
    return c;
  }
  testing::FakeKeystore& Ks() { return node_->Keystore(); }
  WitnessBackup& Backup() { return *node_->LongChain().WitnessBackup; }
  Chain& LongChain() { return node_->LongChain(); }
  AddressCoin Addr(uint8_t seed) { return Ks().Addr(seed); }
  NodeState& State() { return node_->State(); }
  // Enters the address among those to look up without an election, so the chain need not be
  // synchronised for it.
  void Want(uint8_t seed) { State().newWitnessAddrNetMap.Store(Key(Addr(seed)), Addr(seed)); }
  int64_t Now() { return clock_.UnixSeconds(); }

  // Declared first and so destroyed last: the members below refer to it.
  ManualClock clock_;
  RecordingNet net_{clock_};
  std::unique_ptr<testing::TestNode> node_;
  std::unique_ptr<Whitelist> wl_;
};

TEST_F(Whitelists, TickerStepsOnASynchronisedChainAndStartsOverWithout) {
  Want(4);
  wl_->Start();
  // Not synchronised: every wait is 5 s and nothing goes out.
  for (int i = 0; i < 15; ++i) clock_.Advance(5s);
  EXPECT_TRUE(net_.Taken().empty());

  LongChain().SyncBlockFinish = true;
  // This is 75 s, the end of the fifteenth 5 s wait, so a new wait begins here and the first
  // lookup is due 5 s later.
  const Duration from = clock_.Now() - ManualClock::kStart;
  for (int i = 0; i < 120; ++i) clock_.Advance(1s);
  std::vector<Duration> at;
  for (auto& s : net_.Taken()) {
    EXPECT_EQ(s.msgid, config::MSGID_multicast_find_witness);
    EXPECT_EQ(s.to, "");
    EXPECT_EQ(s.bss, std::vector<std::string>{Key(Addr(4))});
    at.push_back(s.at - from);
  }
  // Ten lookups 5 s apart, then every 30 s.
  std::vector<Duration> want;
  // The short steps end at 50 s, and 30 s waits then give 80 s and 110 s; the next, at 140 s, lies
  // beyond the 120 s walked.
  for (int i = 1; i <= 10; ++i) want.push_back(i * 5s);
  want.push_back(80s);
  want.push_back(110s);
  EXPECT_EQ(at, want);

  // One wait on a chain that is no longer synchronised starts the 5 s steps anew.
  LongChain().SyncBlockFinish = false;
  clock_.Advance(30s);  // ends the 30 s wait at 140 s and resets
  LongChain().SyncBlockFinish = true;
  // The clock stands at 150 s with 5 s waits running, and the next ends at 155 s: nothing at 154
  // s, one lookup a second later.
  clock_.Advance(4s);
  EXPECT_TRUE(net_.Taken().empty());
  clock_.Advance(1s);
  EXPECT_EQ(net_.Taken().size(), 1u);

  // Everything wanted is whitelisted: a tick sends nothing.
  State().addrnetWhilelist.Store(Key(Addr(4)), "net4");
  // Address 4 is still in the wanted table; its stored net address is what keeps it out of the
  // lookup.
  clock_.Advance(5s);
  EXPECT_TRUE(net_.Taken().empty());
}

TEST_F(Whitelists, TickerWithoutChainNeverSends) {
  NodeState bare;
  bare.newWitnessAddrNetMap.Store(Key(Addr(4)), Addr(4));
  WhitelistContext c = Context();
  c.State = &bare;
  // Declared after bare, so it is destroyed while the state it points to still exists.
  Whitelist wl(c);
  wl.Start();
  for (int i = 0; i < 30; ++i) {
    Duration before = clock_.Now();
    clock_.Advance(5s);
    EXPECT_EQ(clock_.Now() - before, 5s);
    // The fixture's own wl_ is not started here, so the one waiting task is this ticker.
    EXPECT_EQ(clock_.Waiting(), 1u);  // the ticker waits again, 5 s again
  }
  EXPECT_TRUE(net_.Taken().empty());
}

TEST_F(Whitelists, NewElectionStoresOthersAndAsksAtOnceOnlyTheFirstTime) {
  std::vector<AddressCoin> election = {Addr(1), Addr(2), Addr(4)};
  // This call must store nothing: with 2 and 4 already in the table, the call after synchronising
  // would not ask at once.
  wl_->AddWitnessAddrNets(LongChain(), election);  // not synchronised
  EXPECT_TRUE(net_.Taken().empty());
  EXPECT_FALSE(State().newWitnessAddrNetMap.Load(Key(Addr(2))));

  LongChain().SyncBlockFinish = true;
  wl_->AddWitnessAddrNets(LongChain(), election);
  EXPECT_FALSE(State().newWitnessAddrNetMap.Load(Key(Addr(1))));  // this node's own
  auto sent = net_.Taken();
  ASSERT_EQ(sent.size(), 1u);
  // Compared as a set, so the order of addresses within the request does not matter.
  std::set<std::string> asked(sent[0].bss.begin(), sent[0].bss.end());
  EXPECT_EQ(asked, (std::set<std::string>{Key(Addr(2)), Key(Addr(4))}));

  // The table is no longer empty: the next election waits for the tick.
  wl_->AddWitnessAddrNets(LongChain(), election);
  EXPECT_TRUE(net_.Taken().empty());
}

TEST_F(Whitelists, ElectionStartsTheLookupThroughItsHook) {
  LongChain().SyncBlockFinish = true;
  ScheduleContext ctx;
  ctx.Keystore = &Ks();
  ctx.Tasks = &clock_;
  ctx.AddWitnessAddrNets = wl_->Hook(LongChain());
  WitnessChain wc(&LongChain(), &Backup(), ctx);
  wc.BuildWitnessGroup(true, false);
  wc.AdditionalWitnessBackup();
  auto ws = CreateWitnessGroup(Backup(), wc);
  // The schedule got the manual clock for its tasks; settling it lets a lookup started there
  // finish before the log is read.
  clock_.Settle();
  auto sent = net_.Taken();
  ASSERT_EQ(sent.size(), 1u);
  std::set<std::string> asked(sent[0].bss.begin(), sent[0].bss.end());
  EXPECT_FALSE(asked.contains(Key(Addr(1))));
  EXPECT_TRUE(asked.contains(Key(Addr(4))));
  // An election group lists its witnesses and each witness points back to the group; dropping the
  // back pointers lets both go.
  for (auto& w : ws) w->WitnessBigGroup.reset();
}

TEST_F(Whitelists, LeavingWitnessesAreRemovedOnceTheirGroupHasPassed) {
  LongChain().SyncBlockFinish = true;
  ScheduleContext ctx;
  auto wc = WitnessChain::Make(LongChain(), ctx);
  wc->BuildWitnessGroup(true, false);
  for (int i = 0; i < 4; ++i) wc->AdditionalWitnessBackup();
  std::vector<WitnessSmallGroup*> groups;
  // PreGroup leads backwards, so inserting at the front puts the oldest group, the current one, at
  // groups[0].
  for (WitnessSmallGroup* g = wc->LastGroup(); g; g = g->PreGroup.get())
    groups.insert(groups.begin(), g);
  ASSERT_EQ(groups.size(), 5u);
  ASSERT_EQ(wc->WitnessGroup.get(), groups[0]);

  State().addrnetWhilelist.Store(Key(Addr(4)), "net4");
  net_.AddWhiteList("net4");
  Want(4);
  wl_->AddWitnessAddrNets(LongChain(), {Addr(2)});  // 4 leaves
  // Due once the current group is past the group before the last.
  EXPECT_EQ(State().delayRemoveWhitelistNetMap.Load(Key(Addr(4))), groups[3]->Height);
  // Leaving the election only schedules the removal; until it is due the net address stays in use.
  EXPECT_TRUE(State().addrnetWhilelist.Load(Key(Addr(4))));

  // The current group must be above the stored height: at groups[3] the two are equal and 4 stays,
  // at groups[4] it goes.
  wc->WitnessGroup = wc->Ref(groups[3]);  // not past it yet
  // The address passed, 2, is the one still elected; the one removed once due is 4.
  wl_->delayRemoveWhitelist(Key(Addr(2)));
  EXPECT_TRUE(State().addrnetWhilelist.Load(Key(Addr(4))));
  EXPECT_TRUE(net_.White().contains("net4"));

  wc->WitnessGroup = wc->Ref(groups[4]);
  wl_->delayRemoveWhitelist(Key(Addr(2)));
  EXPECT_FALSE(State().addrnetWhilelist.Load(Key(Addr(4))));
  EXPECT_FALSE(State().newWitnessAddrNetMap.Load(Key(Addr(4))));
  EXPECT_FALSE(net_.White().contains("net4"));
  // The entry stays, so a second leave removes without a new delay.
  EXPECT_TRUE(State().delayRemoveWhitelistNetMap.Load(Key(Addr(4))));
  wc->WitnessGroup.reset();
}

TEST_F(Whitelists, OnlyAnAuthenticFreshAnswerForThisChainWhitelists) {
  Want(4);
  auto prk4 = Ks().Prk(4);
  // Each answer names address 4 and net4, so a case differs only in start hash, time or
  // prkSeedless, which is the signing key.
  auto answer = [&](std::string_view prkSeedless, const std::string& start, int64_t t) {
    return Whitelist::BuildAnswer(Addr(4), "net4", start, t, Span(std::string(prkSeedless)));
  };
  struct Case {
    const char* name;
    std::string content;
  };
  // Seed 9 is no candidate, so its signature cannot belong to address 4.
  const std::string prk9 = testing::FakeKeystore("WZ", "x").Prk(9);
  // Cut from an otherwise acceptable answer, so the missing 10 bytes are the only ground for
  // refusing it.
  std::string truncated = answer(prk4, kStart, Now());
  truncated.resize(truncated.size() - 10);
  const std::vector<Case> refused = {
      {"signed with another key", answer(prk9, kStart, Now())},
      {"for another chain", answer(prk4, "other-start", Now())},
      {"5 minutes old", answer(prk4, kStart, Now() - 300)},
      {"5 minutes ahead", answer(prk4, kStart, Now() + 300)},
      {"61 s old", answer(prk4, kStart, Now() - 61)},
      {"not asked for", Whitelist::BuildAnswer(Addr(3), "net3", kStart, Now(), Span(Ks().Prk(3)))},
      {"truncated", truncated},
  };
  // The cases share wl_, which works because a refusal leaves no trace. The accepted answer has to
  // come after them, or the checks for an empty whitelist would fail.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(wl_->ReceiveFindWitnessRecv(c.content));
    EXPECT_FALSE(wl_->findWitnessAddrNet(Addr(4)));
    EXPECT_TRUE(net_.White().empty());
  }
  // The age limit is inclusive: 60 s still passes, while 61 s is refused above.
  EXPECT_FALSE(wl_->ReceiveFindWitnessRecv(answer(prk4, kStart, Now() - 60)));
  EXPECT_EQ(wl_->findWitnessAddrNet(Addr(4)), "net4");
  EXPECT_EQ(net_.White(), std::set<std::string>{"net4"});
}

TEST_F(Whitelists, HolderAnswersTheAskerAloneForItsOwnKeys) {
  protos::RepeatedBytes ask;
  // The foreign key sits between the node's own two, which shows that it is skipped without ending
  // the walk.
  ask.Bss = {Key(Addr(2)), Key(Addr(4)), Key(Addr(3))};
  ASSERT_FALSE(wl_->ReceiveFindWitness("asker", *ask.Marshal()));
  auto sent = net_.Taken();
  ASSERT_EQ(sent.size(), 2u);  // 2 and 3 are this node's keys, 4 is not
  for (auto& s : sent) {
    EXPECT_EQ(s.msgid, config::MSGID_multicast_find_witness_recv);
    EXPECT_EQ(s.to, "asker");
    // An assertion that returns, since the indexing below would run past a shorter list. The
    // address comes first, then the holder's net address and the start hash.
    ASSERT_EQ(s.bss.size(), 5u);
    EXPECT_EQ(s.bss[1], "self-net");
    EXPECT_EQ(s.bss[2], kStart);
  }
  EXPECT_EQ(sent[0].bss[0], Key(Addr(2)));
  EXPECT_EQ(sent[1].bss[0], Key(Addr(3)));
  // Its own multicast, come back, is not answered.
  ASSERT_FALSE(wl_->ReceiveFindWitness("self-net", *ask.Marshal()));
  EXPECT_TRUE(net_.Taken().empty());
}

// The overlay of one memnet test host node: a multicast goes point to point to every linked node.
class MemnetNet final : public WhitelistNet {
 public:
  MemnetNet(host::TestNet& net, int index) : net_(net), index_(index) {}
  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override {
    for (int j = 0; j < net_.size(); ++j) {
      if (j != index_ && net_.Linked(index_, j)) (void)SendP2pMsg(msgid, net_[j].id(), content);
    }
    return {};
  }
  Error SendP2pMsg(uint64_t msgid, const NetAddr& to, const std::string& content) override {
    mc::Message m = net_[index_].NewMessage(msgid);
    m.Head->RecvId = m.Head->RecvSuperId = to;
    m.Head->Accurate = true;
    m.Body->Content = content;
    // The result is dropped: a message that is lost shows up later as a whitelist that does not
    // fill.
    auto r = net_[index_].Send(m, mc::version_p2p);
    (void)r;
    return {};
  }
  bool AddWhiteList(const NetAddr& id) override { return net_[index_].nm->AddWhiteList(id); }
  bool DelWhiteList(const NetAddr& id) override { return net_[index_].nm->DelWhiteList(id); }

 private:
  host::TestNet& net_;
  int index_;
};

TEST(WhitelistNetwork, ThreeWitnessesLearnEachOthersNodesOverMemnet) {
  ManualClock clock;
  // Declared before the network, so that they outlive the engine threads that call the handlers.
  std::mutex mu;
  std::condition_variable handled;
  bool done = false;
  host::TestNet net(3);
  // Each pair is linked because a multicast here reaches only direct neighbours and is not passed
  // on.
  net.Link(0, 1);
  net.Link(0, 2);
  net.Link(1, 2);
  std::vector<std::unique_ptr<testing::TestNode>> nodes;
  std::vector<std::unique_ptr<MemnetNet>> nets;
  std::vector<std::unique_ptr<Whitelist>> wls;
  // A handler may still run on an engine thread when the test ends, also after an assertion
  // returned early: from here on, handlers leave the whitelists alone.
  struct StopHandlers {
    std::mutex& mu;
    bool& done;
    ~StopHandlers() {
      // Taking mu waits for a handler already inside, and later ones see done and return. As stop
      // is declared after wls, this runs before the whitelists are destroyed.
      std::lock_guard l(mu);
      done = true;
    }
  } stop{mu, done};
  for (int i = 0; i < 3; ++i) {
    auto n = testing::TestNode::Make(clock, clock, {.seeds = {static_cast<uint8_t>(i + 1)}});
    ASSERT_TRUE(n) << n.error().Text();
    nodes.push_back(std::move(*n));
  }
  for (int i = 0; i < 3; ++i) {
    // The public keys come from one keystore, so the three nodes hold the same candidates.
    for (uint8_t seed = 1; seed <= 3; ++seed) {
      nodes[i]->LongChain().WitnessBackup->addWitness(nodes[i]->Env(),
                                                      nodes[0]->Keystore().Puk(seed), 100);
    }
    nodes[i]->LongChain().SyncBlockFinish = true;
    nets.push_back(std::make_unique<MemnetNet>(net, i));
    // Tasks stays unset and Start is not called: a first election asks at once, so no ticker is
    // needed.
    WhitelistContext c;
    c.State = &nodes[i]->State();
    c.Clock = &clock;
    c.Keystore = &nodes[i]->Keystore();
    c.Password = std::string(testing::kTestPassword);
    c.Net = nets[i].get();
    c.Self = net[i].id();
    c.StartBlockHash = kStart;
    wls.push_back(std::make_unique<Whitelist>(c));
  }
  for (int i = 0; i < 3; ++i) {
    // Installed before the elections below, whose requests would otherwise find no handler. The
    // index is captured by value because the handler outlives the loop.
    net[i].OnDelivery(
        [&, i](host::TestNode&, const host::Delivery& d, const quellnet::engine::SessionPtr&) {
          if (!d.m.Body || !d.m.Body->Content) return;
          std::lock_guard l(mu);
          if (done) return;
          if (d.m.Body->MessageId == config::MSGID_multicast_find_witness) {
            (void)wls[i]->ReceiveFindWitness(d.m.Head->Sender.value_or(""), *d.m.Body->Content);
          } else if (d.m.Body->MessageId == config::MSGID_multicast_find_witness_recv) {
            (void)wls[i]->ReceiveFindWitnessRecv(*d.m.Body->Content);
          }
          handled.notify_all();
        });
  }
  std::vector<AddressCoin> election;
  for (uint8_t seed = 1; seed <= 3; ++seed) election.push_back(nodes[0]->Keystore().Addr(seed));
  // The order of the three calls does not matter: a node answers for its own key whether or not it
  // has had its election yet.
  for (int i = 0; i < 3; ++i) wls[i]->AddWitnessAddrNets(nodes[i]->LongChain(), election);

  auto all = [&] {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        if (i != j && !net[i].nm->FindWhiteList(net[j].id())) return false;
      }
    }
    return true;
  };
  {
    // The grace only ends a failing run; a passing one ends when the last answer is handled.
    std::unique_lock l(mu);
    // The predicate is tested before the first wait, so answers handled earlier are not missed.
    handled.wait_for(l, 60s, all);
  }
  ASSERT_TRUE(all());
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (i == j) continue;
      EXPECT_EQ(wls[i]->findWitnessAddrNet(election[j]), net[j].id());
    }
    // A node leaves its own address out of the lookup, so it has no entry for itself.
    EXPECT_FALSE(wls[i]->findWitnessAddrNet(election[i]));
  }
  for (int i = 0; i < 3; ++i) net[i].OnDelivery({});
}

}  // namespace
}  // namespace wuzo_chain::mining
