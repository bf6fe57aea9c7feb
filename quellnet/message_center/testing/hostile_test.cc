// Hostile and inconsistent peers on the in-memory network: no message goes round for ever, made-up
// ids and records take nothing over, and a peer without the key behind an id cannot take it.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <random>

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/testing.h"
#include "quellnet/message_center/testing/key_auth.h"
#include "quellnet/message_center/testing/test_host.h"
#include "quellnet/nodeStore/id.h"

namespace quellnet::message_center::testing {
namespace hostile_test {

using nodeStore::U256;

// Overlay packets of one kind each node took in.
class Tally {
 public:
  // Counts the kind on every node, and routes the packets as the host does; with echo, the node
  // returns them on the session they came on instead.
  void Watch(TestNet& net, uint64_t kind, int echo = -1) {
    for (int i = 0; i < net.size(); i++) {
      net[i].OnPacket([this, kind, echo](TestNode& n, uint64_t version, Message& m,
                                         const engine::SessionPtr& s) {
        if (version != kind) return TestNode::FileAnswer(n, version, m, s);
        if (n.index == echo) {
          // Counted before it goes back, so that the count is raised once the echo can arrive.
          {
            std::lock_guard l(mu_);
            counts_[n.index]++;
          }
          s->Send(version, m.Head->Proto(), m.DataPlus, Timeout(0));
          return true;
        }
        // Routed here, so that the count is raised once the hops it makes are under way.
        auto [other, err] = n.Forward(m, version, s->GetName());
        std::lock_guard l(mu_);
        counts_[n.index]++;
        if (!other && !err) kept_[n.index]++;
        return true;
      });
    }
  }
  int Count(int node) {
    std::lock_guard l(mu_);
    return counts_[node];
  }
  // Those that stayed at the node.
  int Kept(int node) {
    std::lock_guard l(mu_);
    return kept_[node];
  }

 private:
  std::mutex mu_;
  std::map<int, int> counts_;
  std::map<int, int> kept_;
};

// One point-to-point message from `from` to `to`, waited for: every packet sent before it on
// the same link has arrived by then.
bool Marker(TestNet& net, int from, int to, uint64_t id) {
  Message m = net[from].NewMessage(id);
  m.Head->RecvId = m.Head->RecvSuperId = net[to].id();
  m.Head->Accurate = true;
  if (net[from].Send(m, version_p2p) != RouteResult(true, {})) return false;
  auto d = net.WaitDelivered(id, 1);
  return d.size() == 1 && d[0].node == to;
}

Message Onebyone(TestNode& from, uint64_t id) {
  Message m = from.NewMessage(id);
  m.Head->RecvId = KeyFromSeed(222).id;  // nobody's
  m.Head->OneByOne = true;
  return m;
}

TEST(Hostile, OnebyoneMessageBetweenNodesThatAreNotSuperEndsAtOnce) {
  engine::testing::LogFile();
  TestNet net(2, false);
  ASSERT_TRUE(net.Link(0, 1));
  Tally tally;
  tally.Watch(net, version_node_search_onebyone);
  Message m = Onebyone(net[0], 100);
  EXPECT_EQ(net[0].Send(m, version_node_search_onebyone), RouteResult(true, {}));
  ASSERT_TRUE(net.WaitUntil([&] { return tally.Count(1) == 1; }));
  // Node 1 had no one to pass it to but the node it came from.
  ASSERT_TRUE(Marker(net, 1, 0, 101));
  ASSERT_TRUE(Marker(net, 0, 1, 102));
  EXPECT_EQ(tally.Count(0), 0);
  EXPECT_EQ(tally.Count(1), 1);
}

TEST(Hostile, OnebyoneMessageRoundARingIsDroppedWhereItWasBefore) {
  engine::testing::LogFile();
  TestNet net(3, false);
  ASSERT_TRUE(net.Link(0, 1));
  ASSERT_TRUE(net.Link(1, 2));
  ASSERT_TRUE(net.Link(2, 0));
  Tally tally;
  tally.Watch(net, version_node_search_onebyone);
  Message m = Onebyone(net[0], 200);
  EXPECT_EQ(net[0].Send(m, version_node_search_onebyone), RouteResult(true, {}));
  // Round once: node 0 sent it, so it stops there.
  ASSERT_TRUE(net.WaitUntil([&] { return tally.Count(0) == 1; }));
  uint64_t id = 201;
  for (auto [a, b] : {std::pair{0, 1}, {0, 2}, {1, 2}, {1, 0}, {2, 0}, {2, 1}}) {
    ASSERT_TRUE(Marker(net, a, b, id++));
  }
  for (int i = 0; i < 3; i++) EXPECT_EQ(tally.Count(i), 1) << i;
}

TEST(Hostile, SearchReturnedByAPeerIsNotSentBackToIt) {
  engine::testing::LogFile();
  TestNet net(2);
  ASSERT_TRUE(net.Link(0, 1));
  Tally tally;
  tally.Watch(net, version_search_super, /*echo=*/1);
  // Node 1, which returns every search, lies nearest to the receiver.
  std::string target = net[1].id();
  target[31] ^= 1;
  Message m = net[0].NewMessage(300);
  m.Head->RecvId = m.Head->RecvSuperId = target;
  EXPECT_EQ(net[0].Send(m, version_search_super), RouteResult(true, {}));
  // Returned, it stays with the nearest node that is not the one that returned it.
  ASSERT_TRUE(net.WaitUntil([&] { return tally.Kept(0) == 1; }));
  // Whatever node 0 would have sent back to node 1 has arrived by the time a marker has.
  ASSERT_TRUE(Marker(net, 0, 1, 301));
  EXPECT_EQ(tally.Count(0), 1);
  EXPECT_EQ(tally.Count(1), 1);
}

TEST(Hostile, MadeUpIdsLeaveEveryPeerReachable) {
  engine::testing::LogFile();
  TestNet net(16);
  net.LinkNearest();
  TestNode& x = net[0];
  std::mt19937_64 rng(80);
  auto random = [&] {
    std::string id(32, '\0');
    for (char& c : id) c = static_cast<char>(rng());
    return id;
  };
  auto announce = [&](const std::string& id) {
    nodeStore::Node n;
    n.IdInfo.Id = id;
    return x.nm->AddNode(n);
  };
  // Ids aimed at the node's target points take them from its neighbours; then a flood of others,
  // and ids of a megabyte.
  const U256 self = U256::FromBytes(x.id());
  for (unsigned bit = 0; bit < 256; bit++) announce(self.FlipBit(bit).FullBytes(32));
  for (int i = 0; i < 100000; i++) announce(random());
  for (int i = 0; i < 64; i++) {
    std::string huge(1 << 20, static_cast<char>(i));
    EXPECT_FALSE(announce(huge));
  }
  EXPECT_LE(x.nm->GetAllNodes().size(), nodeStore::NodeManager::Limits().maxNodes);

  uint64_t id = 400;
  for (int to = 1; to < net.size(); to++) {
    for (bool accurate : {true, false}) {
      Message m = x.NewMessage(++id);
      m.Head->RecvId = m.Head->RecvSuperId = net[to].id();
      m.Head->Accurate = accurate;
      EXPECT_EQ(x.Send(m, accurate ? version_p2p : version_search_super), RouteResult(true, {}))
          << to << accurate;
      auto d = net.WaitDelivered(id, 1);
      ASSERT_EQ(d.size(), 1u) << to << accurate;
      EXPECT_EQ(d[0].node, to);
    }
  }
}

TEST(Hostile, ForgedVirtualNodeRecordIsRefusedAndTheOwnerGetsItsMessages) {
  engine::testing::LogFile();
  TestNet net(8);
  net.LinkNearest();
  const int from = 0, owner = 2, forger = 3;
  const virtual_node::Vnodeinfo genuine = net[owner].AddVnode(1);
  virtual_node::Vnodeinfo forged = genuine;
  forged.Nid = net[forger].id();
  EXPECT_FALSE(net[from].vnc->AddLogicVnodeinfo({forged}));
  EXPECT_EQ(net[from].vnc->FindVnodeinfo(genuine.Vid), nullptr);
  EXPECT_TRUE(net[from].vnc->AddLogicVnodeinfo({genuine}));
  for (uint64_t id = 500; id < 505; id++) {
    Message m = net[from].NewMessage(id);
    m.Head->SenderVnode = net[from].id();
    m.Head->RecvVnode = genuine.Vid;
    m.Head->Accurate = true;
    ASSERT_EQ(checkRouterType(m), 8);
    EXPECT_EQ(net[from].Send(m, version_vnode_p2pHE), RouteResult(true, {}));
    auto d = net.WaitDelivered(id, 1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].node, owner);
  }
}

// Presents another node's public key with a signature it holds of that node: one over the
// node's signed identity record, which anyone who saw the record can copy.
class Impostor final : public KeyAuth {
 public:
  Impostor(const NodeKey& own, const NodeKey& victim, std::string signature)
      : KeyAuth(kNetArea, own.seed, "impostor"),
        victim_(victim.publicKey),
        signature_(std::move(signature)) {}
  Proof Prove(char, const std::string&) override { return {victim_, signature_}; }

 private:
  const std::string victim_, signature_;
};

TEST(Hostile, PeerWithoutTheKeyBehindAnIdIsRefused) {
  engine::testing::LogFile();
  TestNet net(3);
  ASSERT_TRUE(net.Link(0, 2));
  const NodeKey victim = KeyFromSeed(3);  // node 2's
  ASSERT_EQ(victim.id, net[2].id());
  nodeStore::IdInfo record;
  record.Id = victim.id;
  record.EPuk = victim.publicKey;
  ASSERT_FALSE(record.SignDHPuk(platform::crypto::Ed25519FromSeed(victim.seed).privateKey));
  ASSERT_TRUE(nodeStore::VerifyIdInfo(record, victim.id));  // the copy passes that check

  TestNode& x = net[1];
  x.engine->AddAuth(std::make_shared<Impostor>(x.key, victim, record.Sign));
  // Neither as the dialling side nor as the accepting one.
  EXPECT_FALSE(net.Link(1, 0));
  EXPECT_FALSE(net.Link(0, 1));
  EXPECT_EQ(net[0].engine->GetSessionAll(kNetArea, victim.id).first.size(), 1u);
  EXPECT_FALSE(net[0].engine->GetSession(kNetArea, x.id()).first);
  // The genuine node still is who it says.
  EXPECT_TRUE(Marker(net, 0, 2, 600));
}

}  // namespace hostile_test
}  // namespace quellnet::message_center::testing
