/*
 * Checks, with hand-picked and with random ids, which class each node of the neighbour table ends
 * up in and what reaches the queues and lists. The own id is all zeros, so the target points are
 * plain powers of two and XOR distances can be worked out by hand. The fixture sets a small table
 * before each test and puts the usual level back afterwards. Two tests take their expected answer
 * from elsewhere: one from an id table built afresh after every change, the other from the stored
 * records regrouped by class once many threads have finished.
 */
#include "quellnet/nodeStore/node_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "quellnet/nodeStore/logic_ids.h"
#include "quellnet/nodeStore/test_ids.h"
#include "quellnet/nodeStore/test_session.h"

namespace quellnet::nodeStore {
namespace {

// 32 bytes: zeros, then the given last byte.
AddressNet Id(uint8_t last) { return std::string(31, '\0') + static_cast<char>(last); }

// Above every target point of an 8-point table: it never takes a point from a small id.
AddressNet Far(uint8_t last) { return std::string(30, '\0') + '\x01' + static_cast<char>(last); }

// A record with nothing but an id. It has no session, so it is among the first to leave when a
// full table makes room.
Node Rec(const AddressNet& id) {
  Node n;
  n.IdInfo.Id = id;
  return n;
}

// Takes the values out of the queue, so a later call sees only what was queued since this one.
std::vector<AddressNet> Drain(utils::Chan<AddressNet>& q) {
  std::vector<AddressNet> out;
  while (auto v = q.TryReceive()) out.push_back(*v);
  return out;
}

// The table's lists come in no fixed order, so both sides of a comparison are sorted first.
std::vector<AddressNet> Sorted(std::vector<AddressNet> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The random test casts rng() % 8 to this type: the values must run from 0 without gaps, and that
// 8 has to grow with any addition.
enum class Op { Add, Del, Client, Proxy, White, Unwhite, Promote, AddOld };

// Results are dropped because a random change may rightly be refused. Promote works on the stored
// clients and ignores the id.
void Change(NodeManager& m, Op op, const AddressNet& id) {
  switch (op) {
    case Op::Add:
      m.AddNode(Rec(id));
      break;
    case Op::Del:
      m.DelNode(id);
      break;
    case Op::Client:
      m.AddNodesClient(Rec(id));
      break;
    case Op::Proxy:
      m.AddProxyNode(Rec(id));
      break;
    case Op::White:
      m.AddWhiteList(id);
      break;
    case Op::Unwhite:
      m.DelWhiteList(id);
      break;
    case Op::Promote:
      m.CheckClientNodeIsLogicNode();
      break;
    case Op::AddOld:
      m.AddNode_old(Rec(id));
      break;
  }
}

// Tables with a few target points, so that hand-picked ids hold known slots; the own id is 0.
class NodeManagerTest : public ::testing::Test {
 protected:
  // With own id 0, level 8 gives the points 1, 2, 4 up to 128. For point 128, id 0x82 lies at XOR
  // distance 2 and id 0x01 at 0x81, so 0x82 wins it.
  void SetUp() override { NodeIdLevel = 8; }
  void TearDown() override {
    // The level is a global that outlives the manager; left at 8, it would change the tables of
    // later tests in the same process.
    NodeIdLevel = 256;
    config::IsSuperWhiteAddress = false;
  }
  std::unique_ptr<NodeManager> Make(NodeManager::Limits limits = {}) {
    auto self = std::make_shared<Node>(Rec(std::string(32, '\0')));
    return std::make_unique<NodeManager>(self, "area", NodeManager::QueueSizes{}, limits);
  }
  // Gives -1 for an id that is not stored, instead of dereferencing null.
  NodeClass ClassOf(NodeManager& m, const AddressNet& id) {
    NodePtr n = m.FindNode(id);
    return n ? n->Type : -1;
  }
};

// The blocks share one table, and each starts from the classes and queue contents the previous one
// left, so they cannot be reordered or run alone.
TEST_F(NodeManagerTest, AdmissionAndClasses) {
  auto m = Make();
  {
    SCOPED_TRACE("the first node is logic and the super peer");
    EXPECT_TRUE(m->AddNode(Rec(Id(0x01))));
    EXPECT_EQ(ClassOf(*m, Id(0x01)), Node_type_logic);
    EXPECT_EQ(m->GetSuperPeerId(), Id(0x01));
    EXPECT_EQ(m->HaveNewNode->TryReceive().value()->IdInfo.Id, Id(0x01));
  }
  {
    SCOPED_TRACE("0x82 takes point 128 only; 0x01 keeps the others");
    m->AddNode(Rec(Id(0x82)));
    EXPECT_EQ(ClassOf(*m, Id(0x82)), Node_type_logic);
    EXPECT_EQ(ClassOf(*m, Id(0x01)), Node_type_logic);
    EXPECT_EQ(m->GetSuperPeerId(), Id(0x82));
  }
  {
    SCOPED_TRACE("a node that takes no point is one-by-one, and still queued");
    // Discards the entry of 0x82, so that the read below gets the one of Far(0x03).
    m->HaveNewNode->TryReceive();
    m->AddNode(Rec(Far(0x03)));
    EXPECT_EQ(ClassOf(*m, Far(0x03)), Node_type_oneByone);
    EXPECT_EQ(m->GetSuperPeerId(), Id(0x82));
    EXPECT_TRUE(Drain(*m->OutCloseConnName).empty());
    EXPECT_EQ(m->HaveNewNode->TryReceive().value()->IdInfo.Id, Far(0x03));
    EXPECT_TRUE(m->FindOneByOneList(Far(0x03)));
    EXPECT_FALSE(m->IsLogicNode(Far(0x03)));
  }
  {
    SCOPED_TRACE("the own record");
    EXPECT_FALSE(m->AddNode_old(*m->NodeSelf));
    EXPECT_FALSE(m->FindNode(m->NodeSelf->IdInfo.Id));
    // By distance the own id would win point 2, at 2 against 3 for 0x01, yet it is stored as
    // one-by-one and not as a logic node.
    EXPECT_TRUE(m->AddNode(*m->NodeSelf));
    EXPECT_EQ(m->FindNode(m->NodeSelf->IdInfo.Id)->Type, Node_type_oneByone);
    m->DelNode(m->NodeSelf->IdInfo.Id);
  }
  {
    SCOPED_TRACE("0x80 takes 0x82's only point: 0x82 becomes client and is to be closed");
    // 0x80 is at distance 0 from point 128 and 0x82 at 2. 0x01 keeps the rest: for point 64 it is
    // at 0x41, while 0x80 is at 0xC0.
    m->AddNode(Rec(Id(0x80)));
    EXPECT_EQ(ClassOf(*m, Id(0x80)), Node_type_logic);
    EXPECT_EQ(ClassOf(*m, Id(0x82)), Node_type_client);
    EXPECT_EQ(ClassOf(*m, Id(0x01)), Node_type_logic);
    EXPECT_EQ(Drain(*m->OutCloseConnName), std::vector<AddressNet>{Id(0x82)});
  }
  {
    SCOPED_TRACE("a white-listed id is class 5 and super peer without the test");
    // The id goes on the white list before its record arrives, so the admission itself has to pick
    // class 5.
    m->AddWhiteList(Id(0x7F));
    m->AddNode(Rec(Id(0x7F)));
    EXPECT_EQ(ClassOf(*m, Id(0x7F)), Node_type_white_list);
    EXPECT_EQ(m->GetSuperPeerId(), Id(0x7F));
    EXPECT_EQ(m->CheckNeedNode(Id(0x7F)), std::make_pair(true, std::vector<AddressNet>{}));
  }
  {
    SCOPED_TRACE("a stored id reclassified, the new copy queued");
    // Both queues still hold entries from earlier blocks; the read below must find the copy queued
    // here.
    Drain(*m->OutCloseConnName);
    while (m->HaveNewNode->TryReceive()) {
    }
    NodePtr stored = m->FindNode(Far(0x03));
    Node again = Rec(Far(0x03));
    again.Addr = "new";
    m->DelNode(Id(0x01));  // no logic node left: the stored one-by-one node is needed now
    m->DelNode(Id(0x80));
    // The stored record stays the same object and changes only its class, keeping its empty
    // address. The host gets a separate copy that carries the new address.
    m->AddNode(again);
    EXPECT_EQ(m->FindNode(Far(0x03)), stored);
    EXPECT_EQ(stored->Type, Node_type_logic);
    EXPECT_EQ(stored->Addr, "");
    NodePtr queued = m->HaveNewNode->TryReceive().value();
    EXPECT_NE(queued, stored);
    EXPECT_EQ(queued->Addr, "new");
  }
  {
    SCOPED_TRACE("AddNodesClient over a logic node");
    m->AddNodesClient(Rec(Far(0x03)));
    EXPECT_EQ(ClassOf(*m, Far(0x03)), Node_type_client);
    EXPECT_EQ(Sorted(m->GetNodesClient()), Sorted({Far(0x03), Id(0x82)}));
  }
  {
    SCOPED_TRACE("promotion of clients the rule now needs");
    m->AddNode(Rec(Id(0x80)));
    // For point 2, 0x82 is at distance 0x80 and 0x80 is at 0x82, so the client 0x82 wins it.
    // Far(0x03) is at least 0x100 away from each point and stays a client.
    m->CheckClientNodeIsLogicNode();
    EXPECT_EQ(ClassOf(*m, Id(0x82)), Node_type_logic);  // nearer to point 2 than 0x80
    EXPECT_EQ(ClassOf(*m, Far(0x03)), Node_type_client);
  }
  {
    SCOPED_TRACE("DelWhiteList of a one-by-one node makes it logic");
    m->AddNode(Rec(Far(0x83)));
    ASSERT_EQ(ClassOf(*m, Far(0x83)), Node_type_oneByone);
    // The result tells whether a record is stored, not whether the id was listed: Far(0x83) never
    // was and gives true. It also becomes logic without winning a point. Below, 0x98 is put on the
    // list yet gives false, as it has no record.
    EXPECT_TRUE(m->DelWhiteList(Far(0x83)));
    EXPECT_EQ(ClassOf(*m, Far(0x83)), Node_type_logic);
    EXPECT_FALSE(m->DelWhiteList(Id(0x99)));
    EXPECT_TRUE(m->DelWhiteList(Id(0x7F)));
    EXPECT_FALSE(m->FindWhiteList(Id(0x7F)));
    EXPECT_FALSE(m->AddWhiteList(Id(0x98)));
    EXPECT_TRUE(m->FindWhiteList(Id(0x98)));
  }
  {
    SCOPED_TRACE("proxies");
    m->AddProxyNode(Rec(Id(0x40)));
    EXPECT_TRUE(m->GetProxyNode(Id(0x40)).second);
    EXPECT_FALSE(m->GetProxyNode(Id(0x80)).second);
    EXPECT_EQ(m->GetProxyAll(), std::vector<AddressNet>{Id(0x40)});
    EXPECT_FALSE(m->FindNodeInLogic(Id(0x40)));
  }
  {
    SCOPED_TRACE("EqualLogicNodes and GetSuperNodeIps");
    std::vector<AddressNet> logic = m->GetLogicNodes();
    // Reversing shows that order does not count. The method answers true for a difference, so a
    // full list gives false and one entry fewer gives true.
    std::reverse(logic.begin(), logic.end());
    EXPECT_FALSE(m->EqualLogicNodes(logic));
    logic.pop_back();
    EXPECT_TRUE(m->EqualLogicNodes(logic));
    Node ip = Rec(Id(0x20));
    ip.Addr = "10.0.0.1";
    ip.TcpPort = 9811;
    m->AddWhiteList(Id(0x20));
    m->AddNode(ip);
    auto ips = m->GetSuperNodeIps();
    EXPECT_NE(std::find(ips.begin(), ips.end(), "10.0.0.1:9811"), ips.end());
    // White-listed nodes count in both lists, and a node without an address still has its entry.
    EXPECT_EQ(ips.size(), m->GetLogicNodes().size());
  }
}

TEST_F(NodeManagerTest, IdsOfAnotherLengthAreRefused) {
  auto m = Make();
  // The lengths cover empty, one byte either side of 32, and a megabyte. Afterwards neither the
  // table nor the new-node queue may hold anything.
  for (size_t len : {size_t{0}, size_t{1}, size_t{31}, size_t{33}, size_t{1} << 20}) {
    const AddressNet id(len, '\x42');
    EXPECT_FALSE(m->AddNode(Rec(id))) << len;
    EXPECT_FALSE(m->AddNode_old(Rec(id))) << len;
    m->AddNodesClient(Rec(id));
    m->AddProxyNode(Rec(id));
  }
  EXPECT_TRUE(m->GetAllNodes().empty());
  EXPECT_FALSE(m->HaveNewNode->TryReceive());
}

TEST_F(NodeManagerTest, MadeUpIdsDoNotPushOutNodesWithSessions) {
  NodeIdLevel = 256;
  auto m = Make({.maxNodes = 64});
  std::mt19937_64 rng(80);
  // Peers with sessions, as logic (or one-by-one) nodes and as clients.
  std::vector<AddressNet> honest;
  // Even rounds go through admission and odd ones come in as clients, so both ways into the table
  // are put under pressure.
  for (int i = 0; i < 6; i++) {
    Node n = Rec(testing::RandomId(rng));
    n.AddSession(std::make_shared<testing::FakeSession>(i + 1));
    honest.push_back(n.IdInfo.Id);
    if (i % 2) {
      m->AddNodesClient(n);
    } else {
      m->AddNode(n);
    }
  }
  const AddressNet white = testing::RandomId(rng);
  m->AddWhiteList(white);
  // This record has no session, so only its place on the white list can keep it in the table.
  m->AddNode(Rec(white));
  for (int i = 0; i < 5000; i++) m->AddNode(Rec(testing::RandomId(rng)));
  EXPECT_LE(m->GetAllNodes().size(), 64u);
  for (size_t i = 0; i < honest.size(); i++) {
    EXPECT_TRUE(m->FindNode(honest[i])) << i;
    if (i % 2) {
      // The id is its own nearest match, so getting it back shows that the client can still be
      // found as a next hop.
      EXPECT_EQ(m->FindNearInSuper(honest[i], std::nullopt, false, {}), honest[i]);
    }
  }
  EXPECT_EQ(ClassOf(*m, white), Node_type_white_list);
}

// After any mix of changes, the table decides as one built afresh from its logic nodes would.
TEST_F(NodeManagerTest, LogicDecisionsFollowEveryChangeOfClass) {
  for (unsigned level : {8u, 256u}) {
    NodeIdLevel = level;
    // pick draws from 48 last bytes while the table holds 24 records, so changes often hit stored
    // ids and records are also pushed out. Removal of that kind must update the logic table too.
    auto m = Make({.maxNodes = 24});
    std::mt19937_64 rng(level);
    auto pick = [&] {
      AddressNet id = std::string(31, '\0') + static_cast<char>(rng() % 48 + 1);
      // At level 256 one of the higher bytes is random as well, so that points beyond the last
      // byte are contested. The last byte is never 0, which keeps the own id out.
      if (level == 256) id[rng() % 31] = static_cast<char>(rng());
      return id;
    };
    for (int step = 0; step < 600; step++) {
      Change(*m, static_cast<Op>(rng() % 8), pick());
      Ids fresh(std::string(32, '\0'), TableLevel());
      for (const NodePtr& n : m->GetAllNodes()) {
        // Only class 1 feeds the logic table; white-listed nodes are left out although
        // GetLogicNodes lists them.
        if (n->Type == Node_type_logic) fresh.AddId(n->IdInfo.Id);
      }
      const AddressNet candidate = pick();
      // A white-listed id is needed without any test, so the fresh table's answer would not apply.
      if (m->FindWhiteList(candidate)) continue;
      ASSERT_EQ(m->CheckNeedNode(candidate), fresh.AddId(candidate)) << level << " " << step;
    }
  }
}

TEST_F(NodeManagerTest, CheckNeedNodes) {
  NodeIdLevel = 2;  // points 1 and 2
  auto m = Make();
  EXPECT_EQ(m->CheckNeedNodes({}),
            std::make_pair(std::map<std::string, NodePtr>{}, std::set<std::string>{}));
  m->AddNode(Rec(Id(0x05)));  // nearest to 1
  m->AddNode(Rec(Id(0x06)));  // nearest to 2
  ASSERT_EQ(Sorted(m->GetLogicNodes()), Sorted({Id(0x05), Id(0x06)}));
  auto candidate = std::make_shared<Node>(Rec(Id(0x03)));
  auto far = std::make_shared<Node>(Rec(Id(0xF0)));
  // 0x03 is at distance 2 from point 1 and 1 from point 2, against 4 for each holder, so both lose
  // their only slot. The null entry is skipped, and so is the own node, though its distance of 1
  // would win point 1.
  auto [need, remove] = m->CheckNeedNodes({candidate, nullptr, far, m->NodeSelf});
  EXPECT_EQ(need.size(), 1u);
  EXPECT_EQ(need.at(Id(0x03)), candidate);
  EXPECT_EQ(remove, (std::set<std::string>{Id(0x05), Id(0x06)}));
  EXPECT_EQ(m->FindNode(Id(0x05))->Type, Node_type_logic);  // nothing changed

  // The earlier admission: refuses the unneeded, sets the super peer from slot 0.
  EXPECT_FALSE(m->AddNode_old(Rec(Id(0xF0))));
  EXPECT_FALSE(m->FindNode(Id(0xF0)));
  EXPECT_TRUE(m->AddNode_old(Rec(Id(0x03))));
  EXPECT_EQ(m->FindNode(Id(0x05))->Type, Node_type_client);
  EXPECT_EQ(m->GetSuperPeerId(), Id(0x03));
  // The queue was not read before, so exactly one entry for each displaced id also shows that
  // CheckNeedNodes queued nothing.
  EXPECT_EQ(Sorted(Drain(*m->OutCloseConnName)), Sorted({Id(0x05), Id(0x06)}));
}

TEST_F(NodeManagerTest, OwnNodeSettings) {
  auto m = Make();
  // The machine id and the device name can be set once; later values are ignored.
  m->SetMachineID("first");
  m->SetMachineID("second");
  EXPECT_EQ(m->GetMachineID(), "first");
  m->SetDevName("d");
  m->SetDevName("e");
  EXPECT_EQ(m->GetDevName(), "d");
  EXPECT_EQ(m->SetConnVer(0).second.Text(), "please input valid connVer!!!!!");
  auto [v1, e1] = m->SetConnVer(5);
  EXPECT_EQ(v1, 5);
  EXPECT_FALSE(e1);
  // The version must be above 0 and strictly larger than the stored one. A refusal returns the
  // stored value with the error, here 5.
  auto [v2, e2] = m->SetConnVer(5);
  EXPECT_EQ(v2, 5);
  EXPECT_EQ(e2.Text(), "input connVer must be larger than record");
  EXPECT_EQ(m->SetConnVer(6).first, 6);
  EXPECT_EQ(m->GetConnVer(), 6);

  // Without an own node the setters do nothing and the getters give empty or zero values.
  NodeManager none(nullptr, "area");
  auto [v0, e0] = none.SetConnVer(3);
  EXPECT_EQ(v0, 0);
  EXPECT_EQ(e0.Text(), "node is not init,please op SetConnVer after init!!!!");
  EXPECT_EQ(none.GetMachineID(), "");
  EXPECT_EQ(none.GetConnVer(), 0);
  none.SetMachineID("x");
  none.SetDevName("x");
  EXPECT_EQ(none.GetDevName(), "");
}

TEST_F(NodeManagerTest, CloseNotGodNodesUseSessIndex) {
  auto m = Make();
  auto keep = std::make_shared<testing::FakeSession>(7);
  auto other = std::make_shared<testing::FakeSession>(8);
  m->AddNodesClient(Rec(Id(1)));
  // FindNode hands out the stored record itself, so sessions added to it are the ones the table
  // closes.
  m->FindNode(Id(1))->AddSession(keep);
  m->FindNode(Id(1))->AddSession(other);
  m->CloseNotGodNodesUseSessIndex(7);
  EXPECT_EQ(keep->closes, 0);
  EXPECT_EQ(other->closes, 1);
}

TEST_F(NodeManagerTest, ConcurrentAdmissionsKeepListsAndClassesInStep) {
  NodeIdLevel = 256;
  auto m = Make();
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 16; t++) {
    tasks.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 150; i++) {
        // A shared pool of ids, so tasks meet on the same records.
        std::string id = testing::RandomId(rng);
        // Only the first random byte is kept, cut to 64 values, and placed behind 31 fixed bytes.
        // That gives at most 64 ids for all 16 tasks.
        id[0] = static_cast<char>(rng() % 64);
        id.resize(1);
        id = std::string(31, '\x11') + id;
        switch (rng() % 6) {
          case 0:
            Change(*m, Op::Del, id);
            break;
          case 1:
            Change(*m, Op::Client, id);
            break;
          case 2:
            m->FindNearInSuper(id, std::nullopt, true, {});
            m->GetIdsForFar(id);
            break;
          default:
            Change(*m, Op::Add, id);
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below read a table that no longer changes.
  tasks.clear();
  std::vector<AddressNet> all = m->GetAllNodesAddr();
  EXPECT_EQ(std::set<AddressNet>(all.begin(), all.end()).size(), all.size());
  std::map<NodeClass, std::vector<AddressNet>> byClass;
  for (const NodePtr& n : m->GetAllNodes()) byClass[n->Type].push_back(n->IdInfo.Id);
  std::vector<AddressNet> logic = byClass[Node_type_logic];
  // GetLogicNodes covers classes 1 and 5, so both groups go into the expected list.
  logic.insert(logic.end(), byClass[Node_type_white_list].begin(),
               byClass[Node_type_white_list].end());
  EXPECT_EQ(Sorted(m->GetLogicNodes()), Sorted(logic));
  EXPECT_EQ(Sorted(m->GetNodesClient()), Sorted(byClass[Node_type_client]));
  EXPECT_EQ(Sorted(m->GetOneByOneNodes()), Sorted(byClass[Node_type_oneByone]));
  // Guards against comparisons that would pass merely because the lists are empty.
  EXPECT_FALSE(m->GetLogicNodes().empty());
}

}  // namespace
}  // namespace quellnet::nodeStore
