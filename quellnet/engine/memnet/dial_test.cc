// Dialling over memnet: the filing modes, the refusals in their order, the two-step form and
// the connection marks.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quellnet/engine/memnet/testbed.h"

namespace quellnet::engine::memnet {
namespace dial_test {

using namespace testbed;

// Two engines with ids 1 and 2 on one Network, both admitting kArea. The auths are added before
// either engine joins the network, and net is declared after the engines, so it is destroyed
// before them.
struct Nodes {
  std::unique_ptr<Engine> a, b;
  Network net;
  explicit Nodes(Settings s = Scaled()) : a(NewEngine(1, s)), b(NewEngine(2, s)) {
    for (Engine* e : {a.get(), b.get()}) e->AddAuth(std::make_shared<AreaAuth>(kArea));
    net.Add("a", 1, *a, "ma");
    net.Add("b", 2, *b, "mb");
  }
  // Dials from A to B. The key travels in Peer, so a test can store a connecting mark under the
  // same key and see whether the dial removes it.
  Network::DialResult AtoB(const std::string& mode, std::string key = "") {
    Peer seen;
    seen.connectKey = std::move(key);
    return net.Dial(*a, kArea, "b", 2, mode, seen);
  }
};

bool Has(const std::vector<SessionPtr>& v, const SessionPtr& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The same two engines serve every case, so each round has to end with no session on either side.
// "both" and "onebyone" file by comparing ids, while "kad" and "vnode" file the session neither up
// nor down, though it is still found by node id.
TEST(Dial, FilingByMode) {
  Nodes n;
  struct Case {
    const char* mode;
    bool fromA;  // A (id 1) dials B (id 2): B's id is the greater, so A files it up
    bool up, down;
  };
  const Case cases[] = {
      {"kad", true, false, false},     {"vnode", true, false, false},
      {"both", true, true, false},     {"both", false, false, true},
      {"onebyone", true, true, false}, {"onebyone", false, false, true},
  };
  for (const auto& c : cases) {
    Engine& from = c.fromA ? *n.a : *n.b;
    Engine& to = c.fromA ? *n.b : *n.a;
    auto r = n.net.Dial(from, kArea, c.fromA ? "b" : "a", c.fromA ? 2 : 1, c.mode);
    auto s = Session(r);
    ASSERT_TRUE(s) << c.mode << ": " << (r.dialled ? "itself" : r.dialled.error().Text());
    EXPECT_EQ(from.GetSession(kArea, NodeID(to)).first, s) << c.mode;
    EXPECT_EQ(Has(from.GetAllUpSession(kArea), s), c.up) << c.mode;
    EXPECT_EQ(Has(from.GetAllDownSession(kArea), s), c.down) << c.mode;
    EXPECT_EQ(from.IsNodeUpdownSess(kArea, NodeID(to)), c.up || c.down) << c.mode;
    // The far end admits on its own time. Without this wait, the wait for 0 below could pass
    // before the session was ever counted, and the next dial would then meet it as a duplicate.
    ASSERT_TRUE(Eventually([&] { return to.GetSessionCnt(kArea) == 1; }));  // admitted
    s->Close();
    EXPECT_FALSE(from.CheckInSessionByIndex(*s));
    // The far end's accepted session goes too, so the next dial is no duplicate.
    ASSERT_TRUE(Eventually([&] { return to.GetSessionCnt(kArea) == 0; }));
  }
}

// The down and up names are read while the rings change on another thread: each change puts a
// new list in place of the one a reader may still be walking.
TEST(Dial, UpDownNamesAreReadWhileTheRingsChange) {
  Nodes n;
  auto s = Session(n.net.Dial(*n.b, kArea, "a", 1, "both"));  // filed down: A's id is the smaller
  ASSERT_TRUE(s);
  const std::string name = NodeID(*n.a);
  ASSERT_TRUE(n.b->IsNodeUpdownSess(kArea, name));
  std::atomic<bool> stop{false};
  // Takes the session out and puts the same one back, so between the two calls the name is rightly
  // missing.
  std::thread changer([&] {
    while (!stop.load()) {
      n.b->DelNodeDownSession(kArea, *s);
      n.b->AddDownSession(kArea, s);
    }
  });
  // Counts the reads that found the name. A read that falls between removal and return gives
  // false, so the test asks only for more than zero.
  int seen = 0;
  for (int i = 0; i < 20'000; i++) seen += n.b->IsNodeUpdownSess(kArea, name);
  // The thread is joined before the session is closed; otherwise it could file a closed session
  // down again.
  stop = true;
  changer.join();
  EXPECT_GT(seen, 0);
  s->Close();
}

// Modes are case-sensitive: "KAD" is refused where "kad" is taken. The refused dial has to clear
// its connecting mark, leave no session on A and end the link.
TEST(Dial, RefusalsCloseTheirConnection) {
  Nodes n;
  n.a->StoreConnecting("key1");
  auto r = n.AtoB("KAD", "key1");
  EXPECT_FALSE(n.a->CheckConnecting("key1"));
  ASSERT_FALSE(r.dialled);
  EXPECT_EQ(r.dialled.error().Text(), "do not match AddClientConn conn mod");
  EXPECT_EQ(n.a->GetSessionCnt(kArea), 0);
  // The accepting side saw its connection end.
  EXPECT_TRUE(Eventually([&] { return n.b->GetSessionCnt(kArea) == 0; }));
}

// Dialling one's own node is not an error: the result holds DialledItself in place of a session,
// and the connecting mark is cleared as after a finished dial.
TEST(Dial, Itself) {
  Nodes n;
  n.a->StoreConnecting("self");
  Peer seen;
  seen.connectKey = "self";
  auto r = n.net.Dial(*n.a, kArea, "a", 1, "kad", seen);
  ASSERT_TRUE(r.dialled);
  EXPECT_TRUE(std::holds_alternative<DialledItself>(*r.dialled));
  EXPECT_FALSE(n.a->CheckConnecting("self"));
  EXPECT_TRUE(Eventually([&] { return n.a->GetSessionCnt(kArea) == 0; }));
}

// The first dial leaves a live session, so every later dial to B is a duplicate. That makes the
// error text show which of the two tests came first.
TEST(Dial, BlockedBeforeDuplicate) {
  Nodes n;
  ASSERT_TRUE(Session(n.AtoB("kad")));
  const std::string b58 = keystore::adapter::base58::Encode(NodeID(*n.b));

  // The raw id in the list blocks nothing (the duplicate test refuses this one).
  n.a->AddBlockAddress({NodeID(*n.b)});
  auto raw = n.AtoB("kad", "k-raw");
  ASSERT_FALSE(raw.dialled);
  EXPECT_EQ(raw.dialled.error().Text(), "Node has been connect : " + b58 + "  machineID: mb");
  n.a->DeleteBlockAddress({NodeID(*n.b)});

  // The list is matched against the base58 form of the id. B is now both blocked and connected,
  // and the block is what gets reported.
  n.a->AddBlockAddress({b58});
  EXPECT_EQ(n.a->GetBlockAddressNum(), 1);
  EXPECT_EQ(n.a->ListBlockAddress(), std::vector<std::string>{b58});
  n.a->StoreConnecting("k-blocked");
  auto blocked = n.AtoB("kad", "k-blocked");
  ASSERT_FALSE(blocked.dialled);
  EXPECT_EQ(blocked.dialled.error().Text(), "Connecting address is blocked ");
  EXPECT_TRUE(n.a->CheckConnecting("k-blocked"));  // a blocked dial keeps its mark

  // With the block lifted, the same dial gets as far as the duplicate test, which clears the mark,
  // unlike the blocked dial. The count of 1 is the first session, still in place.
  n.a->DeleteBlockAddress({b58});
  n.a->StoreConnecting("k-dup");
  auto dup = n.AtoB("kad", "k-dup");
  ASSERT_FALSE(dup.dialled);
  EXPECT_EQ(dup.dialled.error().Text(), "Node has been connect : " + b58 + "  machineID: mb");
  EXPECT_FALSE(n.a->CheckConnecting("k-dup"));
  EXPECT_EQ(n.a->GetSessionCnt(kArea), 1);
}

// Entries join the dialled name and number with a colon, so "b:3" does not cover a dial to "b", 2.
// The null link shows that the refusal came before a connection was made.
TEST(Dial, OnlyConnectRefusesBeforeAnyPipe) {
  Nodes n;
  n.a->AddOnlyConnect({"b:3"});
  EXPECT_EQ(n.a->GetOnlyConnectNum(), 1);
  auto r = n.AtoB("kad");
  ASSERT_FALSE(r.dialled);
  EXPECT_EQ(r.dialled.error().Text(), "not only connect node");
  EXPECT_EQ(r.link, nullptr);
  n.a->AddOnlyConnect({"b:2"});
  EXPECT_TRUE(Session(n.AtoB("kad")));
}

// The block is on B only, so A's dial succeeds first and B turns the connection away afterwards.
// B's mark is keyed by A's raw id, an underscore and A's machine ID, and it is cleared even though
// the peer is refused.
TEST(Dial, BlockedPeerIsRefusedByTheAcceptingSide) {
  Nodes n;
  const std::string mark = NodeID(*n.a) + "_ma";
  n.b->StoreConnecting(mark);
  n.b->AddBlockAddress({keystore::adapter::base58::Encode(NodeID(*n.a))});
  auto c = Session(n.AtoB("kad"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(Eventually([&] { return !n.b->CheckConnecting(mark); }));
  EXPECT_EQ(n.b->GetSessionCnt(kArea), 0);
  EXPECT_TRUE(Eventually([&] { return n.a->GetSessionCnt(kArea) == 0; }));  // its link ended
}

// The first step indexes the session, files it up and clears the mark, but runs no callback and
// starts no writer. The second step does both. The value 42 goes from Peer through the dial's
// result into the callback.
TEST(Dial, TwoStep) {
  Nodes n;
  std::atomic<int> got{0};
  n.b->RegisterMsg(kArea, 7, [&](Controller&, Packet) { got++; });
  std::atomic<int> callbacks{0};
  n.a->SetClientConnCallback(kArea, [&](SessionPtr, std::any params) {
    EXPECT_EQ(std::any_cast<int>(params), 42);
    callbacks++;
    return platform::error::Error();
  });
  n.a->StoreConnecting("two");
  Peer seen;
  seen.connectKey = "two";
  seen.params = 42;
  auto r = n.net.DialTwoStep(*n.a, kArea, "b", 2, seen);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto [s, params] = *r;
  EXPECT_TRUE(n.a->CheckInSessionByIndex(*s));
  EXPECT_FALSE(n.a->CheckConnecting("two"));
  EXPECT_TRUE(n.a->GetAllUpSession(kArea).size() == 1);
  EXPECT_EQ(s->Send(7, "early", std::nullopt, 20ms), ErrSendTimeout);  // no writer yet
  EXPECT_EQ(callbacks, 0);
  // The count is read straight after this call, without polling, so the callback must have run by
  // the time it returns.
  n.a->AddConnectBySessionAndNode(kArea, s, params);
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(s->Send(7, "late", std::nullopt, 0s));
  EXPECT_TRUE(Eventually([&] { return got == 1; }));
}

// A connect callback is registered but will not run, because the second step is left out. Close
// must not wait for it.
TEST(Dial, TwoStepSessionCanBeClosedBeforeItsStart) {
  Nodes n;
  n.a->SetClientConnCallback(kArea, [](SessionPtr, std::any) { return platform::error::Error(); });
  auto r = n.net.DialTwoStep(*n.a, kArea, "b", 2);
  ASSERT_TRUE(r.has_value());
  MustReturn("close before the second step", [&] { r->first->Close(); });
  EXPECT_FALSE(n.a->CheckInSessionByIndex(*r->first));
}

// LoadOrStoreConnecting tells whether the key was already marked: the first call stores "x" and
// gives false, the second gives true. The mark then goes by itself once it is older than the 30ms
// set here, while DeleteConnecting removes one at once.
TEST(Dial, StaleConnectingMarksLeave) {
  Settings s = Scaled();
  s.connectingStale = 30ms;
  Nodes n(s);
  EXPECT_FALSE(n.a->LoadOrStoreConnecting("x"));
  EXPECT_TRUE(n.a->LoadOrStoreConnecting("x"));
  EXPECT_TRUE(Eventually([&] { return !n.a->CheckConnecting("x"); }));
  n.a->StoreConnecting("y");
  n.a->DeleteConnecting("y");
  EXPECT_FALSE(n.a->CheckConnecting("y"));
}

}  // namespace dial_test
}  // namespace quellnet::engine::memnet
