#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/nodeStore/logic_ids.h"
#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/nodeStore/test_ids.h"

namespace quellnet::nodeStore {
namespace {

using platform::bigint::BigInt;
using testing::Num;

Node Rec(const AddressNet& id) {
  Node n;
  n.IdInfo.Id = id;
  return n;
}

// The id of the candidates nearest to the target by GMP's XOR, as 32 bytes.
std::optional<AddressNet> Brute(const std::vector<AddressNet>& candidates,
                                const AddressNet& target) {
  const AddressNet* best = nullptr;
  for (const AddressNet& c : candidates) {
    if (!best || (Num(c) ^ Num(target)) < (Num(*best) ^ Num(target))) best = &c;
  }
  if (!best) return std::nullopt;
  return testing::Full(Num(*best));
}

TEST(SearchTest, AgreeWithBruteForceOverRandomTables) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 12; round++) {
    auto self = std::make_shared<Node>(Rec(testing::RandomId(rng)));
    NodeManager m(self, "area");
    std::vector<AddressNet> ids;
    for (int i = 0; i < 40; i++) {
      AddressNet id = testing::RandomId(rng);
      if (i % 9 == 0) id[0] = 0;  // a leading zero byte
      ids.push_back(id);
      switch (rng() % 5) {
        case 0:
          m.AddNodesClient(Rec(id));
          break;
        case 1:
          m.AddProxyNode(Rec(id));
          break;
        case 2:
          m.AddWhiteList(id);
          m.AddNode(Rec(id));
          break;
        default:
          m.AddNode(Rec(id));  // logic or one-by-one
      }
    }
    BlockAddr block;
    for (int i = 0; i < 10; i++) block[ids[rng() % ids.size()]] = 2 + static_cast<int>(rng() % 2);

    for (int q = 0; q < 20; q++) {
      AddressNet target = q % 4 == 0 ? ids[rng() % ids.size()] : testing::RandomId(rng);
      std::optional<AddressNet> excluded;
      if (q % 3 == 0) excluded = ids[rng() % ids.size()];
      if (q % 5 == 0) excluded = self->IdInfo.Id;
      const bool withSelf = q % 2 == 0;

      std::vector<AddressNet> super, near, logic;
      for (const NodePtr& n : m.GetAllNodes()) {
        const AddressNet& id = n->IdInfo.Id;
        const bool isLogic = n->Type == Node_type_logic || n->Type == Node_type_white_list;
        if (isLogic) logic.push_back(id);
        bool notExcluded = !excluded || id != *excluded;
        auto b = block.find(id);
        bool blocked = b != block.end() && b->second > 2;
        if ((isLogic || n->Type == Node_type_client) && notExcluded && !blocked) {
          super.push_back(id);
        }
        if ((isLogic || n->Type == Node_type_proxy) && notExcluded) near.push_back(id);
      }
      if (withSelf) {
        super.push_back(self->IdInfo.Id);
        near.push_back(self->IdInfo.Id);
      }
      EXPECT_EQ(m.FindNearInSuper(target, excluded, withSelf, block), Brute(super, target));
      EXPECT_EQ(m.FindNearNodeId(target, excluded, withSelf), Brute(near, target));

      // Every logic id farther from the target than the own id, nearest first.
      std::vector<AddressNet> far;
      for (const AddressNet& id : logic) {
        if ((Num(id) ^ Num(target)) > (Num(self->IdInfo.Id) ^ Num(target))) {
          far.push_back(testing::Full(Num(id)));
        }
      }
      std::sort(far.begin(), far.end(), [&](const AddressNet& a, const AddressNet& b) {
        return (Num(a) ^ Num(target)) < (Num(b) ^ Num(target));
      });
      EXPECT_EQ(m.GetIdsForFar(target), far);
    }
  }
}

TEST(SearchTest, EdgeCases) {
  auto self = std::make_shared<Node>(Rec(std::string(32, '\x80')));
  NodeManager m(self, "area");
  const AddressNet target(32, '\0');
  EXPECT_FALSE(m.FindNearInSuper(target, std::nullopt, false, {}));
  EXPECT_EQ(m.FindNearInSuper(target, self->IdInfo.Id, true, {{self->IdInfo.Id, 9}}),
            self->IdInfo.Id);
  EXPECT_FALSE(m.FindNearNodeId(target, std::nullopt, false));

  // A logic node whose id starts with zero bytes comes back in 32 bytes; one blocked three
  // times is left out, twice kept. The table takes no id of another length.
  const AddressNet low = std::string(31, '\0') + "\x01";
  EXPECT_FALSE(m.AddNode(Rec(std::string(1, '\x01'))));
  m.AddNode(Rec(low));
  EXPECT_EQ(m.FindNearInSuper(target, std::nullopt, true, {}), low);
  EXPECT_EQ(m.FindNearInSuper(target, std::nullopt, true, {{low, 2}}), low);
  EXPECT_EQ(m.FindNearInSuper(target, std::nullopt, true, {{low, 3}}), self->IdInfo.Id);

  // Clients count for the first search, proxies for the second, one-by-one nodes for none. With
  // eight points, 05 05 ... is farther than 04 04 ... from every point of 80 80 ....
  NodeIdLevel = 8;
  NodeManager t(self, "area");
  const AddressNet client(32, '\x01'), proxy(32, '\x02'), oneByOne(32, '\x05');
  t.AddNodesClient(Rec(client));
  t.AddProxyNode(Rec(proxy));
  t.AddNode(Rec(std::string(32, '\x04')));
  t.AddNode(Rec(oneByOne));
  ASSERT_TRUE(t.FindOneByOneList(oneByOne));
  EXPECT_EQ(t.FindNearInSuper(client, std::nullopt, false, {}), client);
  EXPECT_EQ(t.FindNearInSuper(proxy, std::nullopt, false, {}), client);
  EXPECT_EQ(t.FindNearNodeId(proxy, std::nullopt, false), proxy);
  EXPECT_EQ(t.FindNearNodeId(client, std::nullopt, false), proxy);
  EXPECT_NE(t.FindNearInSuper(oneByOne, std::nullopt, false, {}), oneByOne);
  EXPECT_NE(t.FindNearNodeId(oneByOne, std::nullopt, false), oneByOne);
  auto far = t.GetIdsForFar(std::string(32, '\x05'));
  EXPECT_EQ(std::find(far.begin(), far.end(), oneByOne), far.end());
  NodeIdLevel = 256;
}

using namespace engine::memnet::testbed;

// An engine named by ID(first) whose up and down sessions lead to engines of the given ids.
struct Ring {
  engine::memnet::Network net;
  std::unique_ptr<engine::Engine> own;
  std::vector<std::unique_ptr<engine::Engine>> peers;
  Ring(uint8_t self, std::vector<uint8_t> others) : own(NewEngine(self)) {
    own->AddAuth(std::make_shared<AreaAuth>(kArea));
    net.Add("own", 1, *own, "m-own");
    uint32_t port = 2;
    for (uint8_t o : others) {
      peers.push_back(NewEngine(o));
      peers.back()->AddAuth(std::make_shared<AreaAuth>(kArea));
      net.Add("peer", port, *peers.back(), "m" + std::to_string(o));
      EXPECT_TRUE(Session(net.Dial(*own, kArea, "peer", port, "onebyone")));
      port++;
    }
    EXPECT_TRUE(Eventually([&] {
      return own->GetAllUpSession(kArea).size() + own->GetAllDownSession(kArea).size() ==
             others.size();
    }));
  }
  std::unique_ptr<NodeManager> Table() {
    auto self = std::make_shared<Node>(Rec(engine::memnet::NodeID(*own)));
    return std::make_unique<NodeManager>(self, kArea);
  }
};

TEST(SearchTest, RingWalkOverMemnetSessions) {
  {
    // Own 5, target 9: only the up ring (ids above 5); the down peer 4 would be nearer than 40.
    Ring r(5, {4, 40});
    auto m = r.Table();
    EXPECT_EQ(r.own->GetAllDownSession(kArea).size(), 1u);
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(9), std::nullopt, {}, *r.own), ID(40));
    EXPECT_FALSE(m->FindNearInSuperOnebyone(ID(9), ID(40), {}, *r.own));
    EXPECT_FALSE(m->FindNearInSuperOnebyone(ID(9), std::nullopt, {{ID(40), 3}}, *r.own));
  }
  {
    // Up peers 7 and 11 lie at the same difference from 9: the one below the target wins.
    Ring r(5, {4, 7, 11, 40});
    auto m = r.Table();
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(9), std::nullopt, {}, *r.own), ID(7));
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(9), std::nullopt, {{ID(7), 3}}, *r.own), ID(11));
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(9), ID(11), {{ID(7), 2}}, *r.own), ID(7));
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(39), std::nullopt, {}, *r.own), ID(40));
  }
  {
    // Own 9, target 9: only the down ring; 10 would be nearer.
    Ring r(9, {1, 7, 10});
    auto m = r.Table();
    EXPECT_EQ(r.own->GetAllUpSession(kArea).size(), 1u);
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(9), std::nullopt, {}, *r.own), ID(7));
    EXPECT_EQ(m->FindNearInSuperOnebyone(ID(9), ID(7), {}, *r.own), ID(1));
  }
}

}  // namespace
}  // namespace quellnet::nodeStore
