// Routing end to end in networks of 20 nodes linked in memory: every kind reaches the node an
// oracle over all nodes names, and failed or cut links only reroute.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "quellnet/config/config.h"
#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/testing.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/testing/test_host.h"
#include "quellnet/nodeStore/id.h"

namespace quellnet::message_center::testing {
namespace {

using nodeStore::U256;
using namespace std::chrono_literals;

constexpr int kNodes = 20;

struct Network : ::testing::Test {
  Network() { engine::testing::LogFile(); }
  TestNet net{kNodes};
  void SetUp() override { net.LinkNearest(); }

  Message ToNode(int from, uint64_t id, const std::string& recv, bool accurate) {
    Message m = net[from].NewMessage(id);
    m.Head->RecvId = recv;
    m.Head->RecvSuperId = recv;
    m.Head->Accurate = accurate;
    m.Body->Content = "hello";
    return m;
  }
  // The only delivery of a message id.
  int DeliveredAt(uint64_t id) {
    auto d = net.WaitDelivered(id, 1);
    EXPECT_EQ(d.size(), 1u) << id;
    return d.empty() ? -1 : d[0].node;
  }
};

TEST_F(Network, NearestNodeSearchEndsAtTheNodeNearestByXor) {
  for (int k = 0; k < 12; k++) {
    const std::string target = KeyFromSeed(static_cast<uint8_t>(100 + k)).id;
    const int from = (k * 7) % kNodes;
    Message m = ToNode(from, 1000 + k, target, false);
    EXPECT_EQ(net[from].Send(m, version_search_super), RouteResult(true, {}));
    EXPECT_EQ(DeliveredAt(1000 + k), net.NearestByXor(target)) << k;
  }
}

TEST_F(Network, PointToPointReachesTheExactNode) {
  for (int k = 0; k < 10; k++) {
    const int from = k, to = (k * 3 + 5) % kNodes;
    Message m = ToNode(from, 2000 + k, net[to].id(), true);
    EXPECT_EQ(net[from].Send(m, version_p2p), RouteResult(true, {}));
    auto d = net.WaitDelivered(2000 + k, 1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].node, to);
    EXPECT_EQ(d[0].m.Body->Content, std::optional<std::string>("hello"));
  }
}

TEST_F(Network, PointToPointThroughTheReceiversProxy) {
  const int proxy = 4;
  TestNode& client = net.Add(false);
  ASSERT_TRUE(net.Link(client.index, proxy, false));
  client.Know(net[proxy].id());
  // Nobody but the proxy has a session to the client, and no table holds it.
  Message in = ToNode(11, 3000, client.id(), true);
  in.Head->RecvSuperId = net[proxy].id();
  in.Head->RecvProxyId = net[proxy].id();
  EXPECT_EQ(net[11].Send(in, version_p2p), RouteResult(true, {}));
  auto d = net.WaitDelivered(3000, 1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].node, client.index);
  EXPECT_EQ(d[0].from, net[proxy].id());

  // The client's own messages all go out through its proxy.
  Message out = client.NewMessage(3001);
  out.Head->SenderProxyId = net[proxy].id();
  out.Head->RecvId = out.Head->RecvSuperId = net[11].id();
  out.Head->Accurate = true;
  EXPECT_EQ(client.Send(out, version_p2p), RouteResult(true, {}));
  EXPECT_EQ(DeliveredAt(3001), 11);
}

// The kind-18 selection from the sender's own id and ring peers, by the rule's own reading.
std::vector<std::string> Oracle(TestNode& x, const std::string& ref, size_t want) {
  std::vector<std::string> c{x.id()};
  for (const auto& n : x.engine->GetAllDownUp(kNetArea)) c.push_back(n);
  std::sort(c.begin(), c.end(), [](const std::string& a, const std::string& b) {
    return U256::FromBytes(a) > U256::FromBytes(b);
  });
  size_t g = 0;
  for (const auto& id : c) g += U256::FromBytes(id) > U256::FromBytes(ref);
  std::vector<std::string> out;
  if (g == 0) {
    for (size_t i = 0; i < c.size() && out.size() < want; i++) out.push_back(c[i]);
  } else if (g == c.size()) {
    for (size_t i = c.size(); i > 0 && out.size() < want; i--) out.push_back(c[i - 1]);
  } else {
    for (size_t i = 1; i <= c.size(); i++) {
      if (i <= g) out.push_back(c[g - i]);
      if (g + i - 1 < c.size()) out.push_back(c[g + i - 1]);
    }
    if (out.size() > want) out.resize(want);
  }
  return out;
}

TEST_F(Network, OnebyoneReachesTheValueNearestNodes) {
  TestNode& x = net[0];
  struct Case {
    std::string ref;
    uint16_t want;
  };
  const Case cases[] = {
      {KeyFromSeed(200).id, 3},
      {KeyFromSeed(201).id, 5},
      {std::string(32, '\xff'), 2},  // nothing above: the largest going down
      {std::string(32, '\x00'), 2},  // everything above: the smallest going up
  };
  uint64_t id = 4000;
  for (const Case& c : cases) {
    const auto expect = Oracle(x, c.ref, c.want);
    ASSERT_EQ(expect.size(), c.want);
    Message m = x.NewMessage(++id);
    m.Head->RecvId = c.ref;
    m.Head->OneByOne = true;
    m.Body->Content = std::string{static_cast<char>(c.want), 0};
    const bool mine = std::find(expect.begin(), expect.end(), x.id()) != expect.end();
    EXPECT_EQ(x.Send(m, version_node_search_onebyone), RouteResult(!mine, {}));
    std::multiset<int> want;
    for (const auto& e : expect) {
      if (e != x.id()) want.insert(net.IndexOf(e));
    }
    std::multiset<int> got;
    for (const auto& d : net.WaitDelivered(id, want.size())) got.insert(d.node);
    EXPECT_EQ(got, want);
  }
  // Zero destinations: no error, and nothing is delivered (the next message overtakes nothing).
  Message none = x.NewMessage(4100);
  none.Head->RecvId = KeyFromSeed(200).id;
  none.Head->OneByOne = true;
  none.Body->Content = std::string(2, '\0');
  EXPECT_EQ(x.Send(none, version_node_search_onebyone), RouteResult(true, {}));
  Message after = ToNode(0, 4101, net[9].id(), true);
  EXPECT_EQ(x.Send(after, version_p2p), RouteResult(true, {}));
  EXPECT_EQ(DeliveredAt(4101), 9);
  EXPECT_TRUE(net.Delivered(4100).empty());
}

// A hop hands its frame to the sessions' queues: routing and spreading start no task (no thread)
// of their own, however many messages pass.
TEST_F(Network, RoutedMessagesStartNoTask) {
  auto started = [&] {
    uint64_t n = 0;
    for (int i = 0; i < net.size(); i++) n += net[i].engine->tasks().Started();
    return n;
  };
  // A link's tasks: the admission on the accepting side, and per session its writer, its reader
  // and its heartbeat or keep-alive. The accepting side's start after the link is up.
  uint64_t links = 0;
  for (int i = 0; i < kNodes; i++) {
    for (int j = i + 1; j < kNodes; j++) links += net.Linked(i, j);
  }
  ASSERT_TRUE(engine::memnet::testbed::Eventually([&] { return started() == 7 * links; }))
      << started() << " tasks for " << links << " links";
  const uint64_t before = started();
  uint64_t id = 9500;
  for (int from = 0; from < kNodes; from += 3) {
    for (int to = 0; to < kNodes; to += 2) {
      if (from == to) continue;
      Message m = ToNode(from, ++id, net[to].id(), true);
      ASSERT_EQ(net[from].Send(m, version_p2p), RouteResult(true, {}));
      ASSERT_EQ(DeliveredAt(id), to);
    }
  }
  TestNode& x = net[0];
  const auto expect = Oracle(x, KeyFromSeed(201).id, 5);
  Message m = x.NewMessage(++id);
  m.Head->RecvId = KeyFromSeed(201).id;
  m.Head->OneByOne = true;
  m.Body->Content = std::string{5, 0};
  const bool mine = std::find(expect.begin(), expect.end(), x.id()) != expect.end();
  EXPECT_EQ(x.Send(m, version_node_search_onebyone), RouteResult(!mine, {}));
  EXPECT_EQ(net.WaitDelivered(id, expect.size() - (mine ? 1 : 0)).size(),
            expect.size() - (mine ? 1 : 0));
  EXPECT_EQ(started(), before);
}

TEST_F(Network, ExactVirtualNodeReachesItsOwner) {
  const int owner = 13, from = 2;
  auto v = net[owner].AddVnode(1);
  net[from].vnc->AddLogicVnodeinfo({v});
  ASSERT_TRUE(net[from].vnc->FindVnodeinfo(v.Vid));
  Message m = net[from].NewMessage(5000);
  m.Head->SenderVnode = net[from].id();
  m.Head->RecvVnode = v.Vid;
  m.Head->Accurate = true;
  ASSERT_EQ(checkRouterType(m), 8);
  EXPECT_EQ(net[from].Send(m, version_vnode_p2pHE), RouteResult(true, {}));
  auto d = net.WaitDelivered(5000, 1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].node, owner);
  EXPECT_EQ(d[0].m.Head->RecvId, net[owner].id());
}

TEST_F(Network, VirtualNodeSearchTurnsIntoASearchWithAnEndPoint) {
  // Sent to `via`, whose own id lies nearest to the target; `via` knows one virtual node of
  // index above 0, on a node it is linked to.
  const int from = 1, via = 8;
  int end = -1;
  for (int j = 0; j < kNodes && end < 0; j++) {
    if (j != via && j != from && net.Linked(via, j)) end = j;
  }
  ASSERT_GE(end, 0);
  std::string target = net[via].id();
  target[31] ^= 1;
  auto far = net[end].AddVnode(1);
  net[via].vnc->AddLogicVnodeinfo({far});
  ASSERT_TRUE(net[via].vnc->FindVnodeinfo(far.Vid));

  Message m = net[from].NewMessage(6000);
  m.Head->SenderVnode = net[from].id();
  m.Head->RecvVnode = target;
  m.Head->RecvId = m.Head->RecvSuperId = net[via].id();
  ASSERT_EQ(checkRouterType(m), 7);
  auto [other, err] = net[from].Send(m, version_vnode_search);
  EXPECT_TRUE(other);
  EXPECT_FALSE(err) << err.Text();
  auto d = net.WaitDelivered(6000, 1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].node, end);
  EXPECT_EQ(d[0].from, net[via].id());
  EXPECT_EQ(d[0].m.Head->SearchVnodeEndId, far.Vid);
  EXPECT_EQ(checkRouterType(d[0].m), 11);
}

TEST_F(Network, OnebyoneWalkEndsAtTheSmallestVirtualNodeAboveTheTarget) {
  for (int i = 0; i < kNodes; i += 3) net[i].AddVnode(1);
  net.BuildVnodeRing();
  std::vector<std::pair<U256, int>> all;
  for (int i = 0; i < kNodes; i++) {
    for (const auto& v : net[i].vnc->GetVnodeSelf()) all.push_back({U256::FromBytes(v.Vid), i});
  }
  std::sort(all.begin(), all.end());
  for (int k = 0; k < 6; k++) {
    const std::string target = KeyFromSeed(static_cast<uint8_t>(150 + k)).id;
    auto above = std::upper_bound(all.begin(), all.end(), std::pair{U256::FromBytes(target), -1},
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& expect = above == all.end() ? all.back() : *above;
    const int from = (k * 5 + 1) % kNodes;
    Message m = net[from].NewMessage(7000 + k);
    m.Head->SenderVnode = net[from].id();
    m.Head->RecvVnode = target;
    m.Head->OneByOne = true;
    ASSERT_EQ(checkRouterType(m), 15);
    auto [other, err] = net[from].Send(m, version_vnode_search_onebyone);
    EXPECT_FALSE(err) << err.Text();
    if (!other) {
      // The walk ended among the sender's own virtual nodes.
      EXPECT_EQ(from, expect.second);
      EXPECT_EQ(U256::FromBytes(*m.Head->RecvVnode), expect.first);
      continue;
    }
    auto d = net.WaitDelivered(7000 + k, 1);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].node, expect.second) << k;
    EXPECT_EQ(U256::FromBytes(*d[0].m.Head->RecvVnode), expect.first) << k;
  }
}

TEST_F(Network, ForwardWithoutAConnectionToTheHopGoesBackToTheSender) {
  // Node 3 has the node nearest to the target in its table, but no session to it.
  std::string target = net[6].id();
  target[31] ^= 4;
  std::string unlinked = target;
  unlinked[31] ^= 1;
  net[3].Know(unlinked);
  Message m = ToNode(5, 8000, target, false);
  m.DataPlus = m.Body->Proto().value();
  EXPECT_EQ(net[3].Forward(m, version_search_super, net[5].id()),
            RouteResult(false, config::ERROR_send_to_sender));
}

TEST_F(Network, StalledLinkIsLeftAfterThreeFailures) {
  // The sender is the peer of node 9 farthest from it, so every other way to 9 leads nearer.
  const int near = 9;
  int from = -1;
  for (int j = 0; j < kNodes; j++) {
    if (j == near || !net.Linked(j, near)) continue;
    if (from < 0 || nodeStore::Distance(net[j].id(), net[near].id()) >
                        nodeStore::Distance(net[from].id(), net[near].id())) {
      from = j;
    }
  }
  ASSERT_GE(from, 0);
  std::string target = net[near].id();
  target[31] ^= 1;
  ASSERT_EQ(net.NearestByXor(target), near);
  net.LinkOf(from, near)->Stall(true);
  Message m = ToNode(from, 9000, target, false);
  EXPECT_EQ(net[from].Send(m, version_search_super, 30ms), RouteResult(true, {}));
  auto d = net.WaitDelivered(9000, 1);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].node, near);
  EXPECT_NE(d[0].from, net[from].id());
  net.Cut(from, near);
}

TEST_F(Network, CutLinksLeaveTheOtherTrafficIntact) {
  std::set<int> ends;
  for (auto [a, b] : {std::pair{0, -1}, {10, -1}, {15, -1}}) {
    for (int j = 0; j < kNodes && b < 0; j++) {
      if (j != a && net.Linked(a, j)) b = j;
    }
    ASSERT_GE(b, 0);
    ASSERT_TRUE(net.Cut(a, b));
    ends.insert(a);
    ends.insert(b);
  }
  uint64_t id = 9100;
  // Every remaining link of the cut nodes carries its traffic, and so do paths elsewhere.
  for (int a : ends) {
    for (int j = 0; j < kNodes; j++) {
      if (!net.Linked(a, j)) continue;
      Message m = ToNode(a, ++id, net[j].id(), true);
      EXPECT_EQ(net[a].Send(m, version_p2p), RouteResult(true, {}));
      EXPECT_EQ(DeliveredAt(id), j);
    }
  }
  for (int k = 0; k < 10; k++) {
    const int from = (k * 7 + 1) % kNodes, to = (k * 11 + 4) % kNodes;
    if (from == to || ends.contains(from) || ends.contains(to)) continue;
    Message m = ToNode(from, ++id, net[to].id(), true);
    EXPECT_EQ(net[from].Send(m, version_p2p), RouteResult(true, {}));
    EXPECT_EQ(DeliveredAt(id), to);
  }
}

TEST_F(Network, UndecodableHeadIsDroppedWhileTheOtherTrafficGoesOn) {
  auto raw = net.memnet.AcceptRaw(*net[7].engine, kNetArea, KeyFromSeed(250).id);
  // A head whose first field claims more bytes than follow.
  ASSERT_FALSE(raw->dialler()->WriteFrame(version_p2p, std::string("\x0a\x7f\x01", 3), ""));
  ASSERT_TRUE(net.WaitUntil([&] { return net[7].Dropped() == 1; }));
  // The log is written by its own task.
  EXPECT_TRUE(engine::memnet::testbed::Eventually(
      [] { return engine::testing::LogText().find("head does not decode") != std::string::npos; }));
  Message m = ToNode(2, 9500, net[7].id(), true);
  EXPECT_EQ(net[2].Send(m, version_p2p), RouteResult(true, {}));
  EXPECT_EQ(DeliveredAt(9500), 7);
  EXPECT_TRUE(net[7].engine->GetSession(kNetArea, KeyFromSeed(250).id).first);
}

TEST_F(Network, MessageCentreAsksNeighboursAndAnnouncesMulticasts) {
  TestNode& a = net[0];
  std::vector<int> peers;
  for (int j = 1; j < kNodes; j++) {
    if (net.Linked(0, j)) peers.push_back(j);
  }
  ASSERT_GE(peers.size(), 2u);
  TestNode& b = net[peers[0]];

  // A neighbour request is answered on the session it went out on.
  auto got = a.mc->SendNeighborMsgWaitRequest(10201, b.id(), "question", Timeout(0));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, std::optional<std::string>("answer:question"));
  EXPECT_EQ(net.WaitDelivered(10201, 1).size(), 1u);

  // A multicast is announced to every peer in the table, by hash.
  EXPECT_FALSE(a.mc->SendMulticastMsg(10206, "block"));
  auto announced = [&](uint64_t p2pMsgid, int node) {
    for (const auto& d : net.Delivered(p2pMsgid)) {
      if (d.node == node && d.from == a.id() && d.m.Body->Content->size() == 32) return true;
    }
    return false;
  };
  for (int p : peers) {
    EXPECT_TRUE(net.WaitUntil([&] { return announced(0, p); })) << p;
  }

  // White-list peers acknowledge; one without a session fails the broadcast, and the others are
  // served all the same.
  const std::string hash(32, '\x11');
  EXPECT_FALSE(a.mc->BroadcastsAll(3, 77, {b.id()}, {}, {}, hash));
  EXPECT_TRUE(announced(77, b.index));
  const std::string nowhere = KeyFromSeed(240).id;
  EXPECT_EQ(a.mc->BroadcastsAll(3, 78, {nowhere, b.id()}, {net[peers[1]].id()}, {}, hash),
            config::ERROR_wait_msg_timeout);
  EXPECT_TRUE(announced(78, b.index));
  EXPECT_TRUE(net.WaitUntil([&] { return announced(78, peers[1]); }));
}

}  // namespace
}  // namespace quellnet::message_center::testing
