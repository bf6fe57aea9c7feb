// The vnode manager: indexes, client vnodes, settlement of searches, the near searches, and the
// closing queue read by a host that takes the manager's lock.

#include "quellnet/virtual_node/vnode_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "quellnet/nodeStore/id.h"
#include "quellnet/nodeStore/node.h"
#include "utils/fake_clock.h"

namespace quellnet::virtual_node {
namespace vnode_manager_test {

using nodeStore::U256;

const std::string kSelf(32, '\x40');

struct Fixture {
  explicit Fixture(size_t closeCapacity = 1000) {
    auto node = std::make_shared<nodeStore::Node>();
    node->IdInfo.Id = kSelf;
    VnodeManager::Options o;
    o.closeQueueCapacity = closeCapacity;
    o.times.clock = &clock;
    mgr = std::make_unique<VnodeManager>(std::make_shared<nodeStore::NodeManager>(node, "test"),
                                         root.get_token(), nullptr, o);
  }
  std::set<uint64_t> Indexes() {
    std::set<uint64_t> out{0};
    for (const auto& v : mgr->GetVnodeNumber()) out.insert(v.Index);
    return out;
  }
  std::vector<uint64_t> Announced() {
    std::vector<uint64_t> out;
    while (auto v = mgr->GetCloseVnodeChan()->TryReceive()) out.push_back((*v)->Index);
    return out;
  }

  utils::FakeClock clock;
  std::stop_source root;
  std::unique_ptr<VnodeManager> mgr;
};

TEST(VnodeManagerTest, Indexes) {
  Fixture f;
  VnodeManager& m = *f.mgr;
  EXPECT_EQ(m.GetVnodeDiscover()->GetSelfVnodeinfo().Vid, kSelf);
  EXPECT_EQ(m.DelVnode(), nullptr);  // {0}
  ASSERT_NE(m.AddVnodeByIndex(2), nullptr);
  EXPECT_EQ(m.DelVnode(), nullptr);  // {0, 2}: nothing below the gap
  ASSERT_NE(m.AddVnodeByIndex(1), nullptr);
  ASSERT_NE(m.AddVnodeByIndex(4), nullptr);
  EXPECT_EQ(m.AddVnodeByIndex(max_vnode_index + 1), nullptr);
  EXPECT_EQ(f.Indexes(), (std::set<uint64_t>{0, 1, 2, 4}));

  auto gone = m.DelVnode();
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(gone->Index, 2u);
  EXPECT_EQ(f.Announced(), std::vector<uint64_t>{2});
  EXPECT_EQ(m.AddVnode().Index, 2u);
  EXPECT_EQ(m.AddVnode().Index, 3u);
  EXPECT_EQ(*m.GetVnodeIdByIndex(3), *DeriveVid(3, kSelf));
  EXPECT_EQ(m.GetVnodeIdByIndex(max_vnode_index + 1), nullptr);

  m.DelVnodeByIndex(3);
  m.DelVnodeByIndex(3);  // absent: nothing
  m.SetupVnodeNumber(1);
  EXPECT_EQ(f.Indexes(), std::set<uint64_t>{0});
  EXPECT_EQ(f.Announced(), (std::vector<uint64_t>{3, 1, 2, 4}));
  m.SetupVnodeNumber(3);
  EXPECT_EQ(f.Indexes(), (std::set<uint64_t>{0, 1, 2}));
  m.SetupVnodeNumber(3);
  EXPECT_EQ(f.Indexes(), (std::set<uint64_t>{0, 1, 2}));
  EXPECT_TRUE(f.Announced().empty());
  EXPECT_EQ(m.GetVnodeSelf().front().Index, 0u);
  EXPECT_EQ(m.GetVnodeSelf().size(), 3u);

  // A present index offers nothing; a new one is offered the other table vnodes (index 0 refused).
  auto v1 = m.FindVnodeInAllSelf(*m.GetVnodeIdByIndex(1));
  ASSERT_NE(v1, nullptr);
  const size_t before = v1->GetVnodeinfoAllNotSelf().size();
  EXPECT_EQ(m.AddVnodeByIndex(1)->Vid, *m.GetVnodeIdByIndex(1));
  EXPECT_EQ(v1->GetVnodeinfoAllNotSelf().size(), before);
  m.AddVnodeByIndex(7);
  auto v7 = m.FindVnodeInSelf(*m.GetVnodeIdByIndex(7));
  ASSERT_NE(v7, nullptr);
  std::set<uint64_t> known;
  for (const auto& r : v7->GetVnodeinfoAllNotSelf()) known.insert(r.Index);
  EXPECT_FALSE(known.empty());
  EXPECT_FALSE(known.contains(0));
  EXPECT_TRUE(m.FindInVnodeSelf(*m.GetVnodeIdByIndex(7)));
  EXPECT_EQ(m.FindInVnodeinfoSelf(kSelf)->Index, 0u);
  EXPECT_EQ(m.FindVnodeInSelf(std::string(32, 'q')), nullptr);
}

TEST(VnodeManagerTest, ClientVnodes) {
  Fixture f;
  VnodeManager& m = *f.mgr;
  const Vnodeinfo a = *BuildNodeinfo(1, std::string(32, 'A'));
  const Vnodeinfo b = *BuildNodeinfo(1, std::string(32, 'B'));
  m.AddClientVnodeinfo(a);
  m.AddClientVnodeinfo(b);
  f.clock.Advance(std::chrono::seconds(30));
  Vnodeinfo forged = a;
  forged.Index = 9;
  m.AddClientVnodeinfo(forged);  // refused: it does not refresh a
  f.clock.Advance(std::chrono::seconds(1));
  m.AddClientVnodeinfo(a);  // refreshes only
  f.clock.Advance(std::chrono::seconds(29));
  auto live = m.GetClientVnodeinfo();
  ASSERT_EQ(live.size(), 1u);  // b is exactly 60 s old
  EXPECT_EQ(live[0]->Vid, a.Vid);
  EXPECT_EQ(live[0]->Index, 1u);
  EXPECT_EQ(m.ClientVnodeCount(), 1u);  // the stale entry went when it was found
  m.AddClientVnodeinfo(b);
  EXPECT_EQ(m.GetClientVnodeinfo().size(), 2u);
  m.DelClientVnodeinfo(a.Nid);
  ASSERT_EQ(m.GetClientVnodeinfo().size(), 1u);
  m.DelUpdownVnodeByAddr(b.Vid);
  EXPECT_TRUE(m.GetClientVnodeinfo().empty());
}

TEST(VnodeManagerTest, ClientVnodesOfOneNodeAreBoundedAndExpire) {
  Fixture f;
  VnodeManager& m = *f.mgr;
  const std::string nid(32, 'N');
  for (uint64_t i = 1; i <= 20000; i++) m.AddClientVnodeinfo(*BuildNodeinfo(i, nid));
  EXPECT_EQ(m.ClientVnodeCount(), 256u);
  // The latest ones stayed; another node's records are no concern of that bound.
  const Vnodeinfo last = *BuildNodeinfo(20000, nid);
  auto live = m.GetClientVnodeinfo();
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [&](auto& v) { return v->Vid == last.Vid; }));
  m.AddClientVnodeinfo(*BuildNodeinfo(1, std::string(32, 'O')));
  EXPECT_EQ(m.ClientVnodeCount(), 257u);
  // Expired, they are gone once looked at, whatever their number.
  f.clock.Advance(config::VNODE_heartbeat_timeout);
  EXPECT_TRUE(m.GetClientVnodeinfo().empty());
  EXPECT_EQ(m.ClientVnodeCount(), 0u);
}

TEST(VnodeManagerTest, SettlementAndLookups) {
  Fixture f;
  VnodeManager& m = *f.mgr;
  m.SetupVnodeNumber(3);
  const std::string vid1 = *m.GetVnodeIdByIndex(1), vid2 = *m.GetVnodeIdByIndex(2);
  const Vnodeinfo other = *BuildNodeinfo(1, std::string(32, '\x77'));
  EXPECT_TRUE(m.AddLogicVnodeinfo({other}));
  EXPECT_FALSE(m.AddLogicVnodeinfo({other}));

  // Nothing new for vnode 1: only its search is settled.
  EXPECT_FALSE(m.AddLogicVnodeinfos(vid1, {other}));
  EXPECT_TRUE(m.FindVnodeInSelf(vid1)->CheckAutonomyFinish());
  EXPECT_FALSE(m.FindVnodeInSelf(vid2)->CheckAutonomyFinish());
  EXPECT_FALSE(m.GetVnodeDiscover()->CheckAutonomyFinish());
  // Something new for the discovery vnode: not settled.
  const Vnodeinfo third = *BuildNodeinfo(2, std::string(32, '\x78'));
  bool changed = m.AddLogicVnodeinfos(kSelf, {third});
  EXPECT_EQ(changed, m.GetVnodeDiscover()->FindVnodeinfo(third.Vid) != nullptr);
  EXPECT_FALSE(m.GetVnodeDiscover()->CheckAutonomyFinish());

  EXPECT_TRUE(m.CheckNodeinfoExistInSelf(kSelf));
  EXPECT_TRUE(m.CheckNodeinfoExistInSelf(other.Nid));
  EXPECT_FALSE(m.CheckNodeinfoExistInSelf(std::string(32, 'q')));
  EXPECT_EQ(*m.FindVnodeinfo(other.Vid), other);
  EXPECT_EQ(m.FindVnodeinfo(kSelf)->Index, 0u);
  EXPECT_FALSE(m.FindLogicInVnodeSelf(vid2).empty());
  EXPECT_TRUE(m.FindLogicInVnodeSelf(other.Vid).empty());
  EXPECT_TRUE(m.GetVnodeAll().contains(other.Vid));

  // A one-by-one neighbour counts for IsSelfVnodeNeed only.
  const std::string up(32, '\x55');
  m.FindVnodeInSelf(vid2)->UpVnodeInfo.Store(up,
                                             VnodeinfoS{std::string(32, 'U'), 1, up, "", 0, 0, 0});
  EXPECT_FALSE(m.CheckNodeinfoExistInSelf(std::string(32, 'U')));
  EXPECT_TRUE(m.IsSelfVnodeNeed(std::string(32, 'U')));
  EXPECT_TRUE(m.IsSelfVnodeNeed(up));

  // An own id is never removed as a neighbour; a neighbour leaves every vnode.
  m.DelUpdownVnodeByAddr(vid1);
  EXPECT_NE(m.FindVnodeInSelf(vid1), nullptr);
  m.DelUpdownVnodeByAddr(other.Vid);
  EXPECT_EQ(m.FindVnodeinfo(other.Vid), nullptr);
  EXPECT_FALSE(m.CheckNodeinfoExistInSelf(other.Nid));

  m.DelSelfVnodeByAddr(vid1);
  EXPECT_EQ(m.FindVnodeInSelf(vid1), nullptr);
  m.DelSelfVnodeByAddr(kSelf);  // never the discovery vnode
  EXPECT_NE(m.FindVnodeInSelf(kSelf), nullptr);

  m.IsClose();
  m.WaitAutonomyFinish();  // at once: nobody moves the clock
  m.IsOpen();
}

// A genuine record of the node (32 times the given byte) whose id first differs from the target
// at bit `top`: records with a lower such bit lie nearer. Found by trying the node's indexes.
Vnodeinfo Within(const std::string& target, char node, unsigned top) {
  const U256 t = U256::FromBytes(target);
  for (uint64_t i = 1;; i++) {
    auto r = BuildNodeinfo(i, std::string(32, node));
    const U256 d = U256::FromBytes(r->Vid) ^ t;
    if (d >= U256().FlipBit(top) && d < U256().FlipBit(top + 1)) return *r;
  }
}

TEST(VnodeManagerTest, NearSearches) {
  Fixture f;
  VnodeManager& m = *f.mgr;
  const std::string target(32, '\x40');  // the own node id's neighbourhood
  const nodeStore::BlockAddr none;
  // Only own vnodes known.
  EXPECT_EQ(m.FindNearVnodeSearchVnode(target, nullptr, false, true, none), "");
  EXPECT_EQ(m.FindNearVnodeP2P(target, nullptr, false, none), "");
  EXPECT_TRUE(m.FindNearVnodesSearchVnode(&target, nullptr, false, true).empty());
  EXPECT_EQ(m.FindNearVnodeSearchVnode(target, nullptr, true, true, none), kSelf);
  EXPECT_EQ(*m.FindNearVnodeInSelf(target), kSelf);
  EXPECT_EQ(m.FindNearVnodeInSelfAppIndex0(target, false), "");

  m.AddVnode();
  const std::string vid1 = *m.GetVnodeIdByIndex(1);
  // Neighbours of the discovery vnode, nearer and nearer to the target (the own id), all nearer
  // than the own vnode 1.
  const Vnodeinfo n1 = Within(target, 'a', 248), n2 = Within(target, 'b', 249),
                  n3 = Within(target, 'c', 250);
  ASSERT_GE(U256::FromBytes(vid1) ^ U256::FromBytes(target), U256().FlipBit(249));
  m.GetVnodeDiscover()->AddLogicVnodeinfos({n1, n2, n3});
  ASSERT_TRUE(m.GetVnodeAll().contains(n1.Vid));
  ASSERT_TRUE(m.GetVnodeAll().contains(n2.Vid));
  ASSERT_TRUE(m.GetVnodeAll().contains(n3.Vid));

  struct Case {
    int block1;  // block count of the nearest neighbour
    bool includeSelf, includeIndex0;
    std::string want;
  };
  const Case cases[] = {
      {0, false, false, n1.Vid}, {2, false, false, n1.Vid}, {3, false, false, n2.Vid},
      {0, true, true, kSelf},    {0, true, false, n1.Vid},  {3, true, true, kSelf},
  };
  for (const Case& c : cases) {
    nodeStore::BlockAddr block{{n1.Vid, c.block1}};
    EXPECT_EQ(m.FindNearVnodeSearchVnode(target, nullptr, c.includeSelf, c.includeIndex0, block),
              c.want)
        << c.block1 << c.includeSelf << c.includeIndex0;
  }
  // Blocked own ids come back with include-self.
  nodeStore::BlockAddr blockSelf{{kSelf, 5}};
  EXPECT_EQ(m.FindNearVnodeSearchVnode(target, nullptr, true, true, blockSelf), kSelf);
  EXPECT_EQ(m.FindNearVnodeP2P(target, nullptr, true, blockSelf), n1.Vid);
  EXPECT_EQ(m.FindNearVnodeP2P(target, nullptr, true, none), kSelf);
  EXPECT_EQ(m.FindNearVnodeP2P(target, nullptr, false, none), n1.Vid);
  EXPECT_EQ(m.FindNearVnodeSearchVnode(target, &n1.Vid, false, false, none), n2.Vid);

  // Without include-self no own id; with include-index-0 clear never the discovery id.
  auto all = m.FindNearVnodesSearchVnode(&target, nullptr, false, false);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).count(kSelf), 0u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).count(vid1), 0u);
  EXPECT_EQ(all.front(), n1.Vid);
  auto withSelf = m.FindNearVnodesSearchVnode(&target, nullptr, true, false);
  EXPECT_EQ(std::set<std::string>(withSelf.begin(), withSelf.end()).count(kSelf), 0u);
  EXPECT_EQ(std::set<std::string>(withSelf.begin(), withSelf.end()).count(vid1), 1u);
  auto fromZero = m.FindNearVnodesSearchVnode(nullptr, nullptr, true, true);
  for (size_t i = 1; i < fromZero.size(); i++) {
    EXPECT_LT(U256::FromBytes(fromZero[i - 1]), U256::FromBytes(fromZero[i]));
  }
  EXPECT_EQ(m.FindNearVnodeInSelfAppIndex0(target, false), vid1);
  EXPECT_EQ(m.FindNearVnodeInSelfAppIndex0(target, true), kSelf);
}

TEST(VnodeManagerTest, ClosingQueueReaderMayTakeTheLock) {
  Fixture f(1);
  VnodeManager& m = *f.mgr;
  m.SetupVnodeNumber(3);
  ASSERT_TRUE(m.GetCloseVnodeChan()->TrySend(std::make_shared<Vnodeinfo>()));  // now full
  // The host takes each record under the manager's read lock.
  std::jthread host([&] {
    for (int got = 0; got < 2;) {
      m.RLock();
      auto v = m.GetCloseVnodeChan()->TryReceive();
      m.RUnlock();
      if (v) {
        got++;
      } else {
        std::this_thread::yield();
      }
    }
  });
  m.DelVnodeByIndex(1);
  host.join();
  EXPECT_EQ(m.GetVnodeNumber().size(), 1u);
}

TEST(VnodeManagerTest, CancelledScopeEndsLoopsWithoutAnnouncing) {
  Fixture f;
  VnodeManager& m = *f.mgr;
  m.SetupVnodeNumber(3);
  f.root.request_stop();
  m.GetVnodeDiscover()->WaitStopped();
  m.FindVnodeInSelf(*m.GetVnodeIdByIndex(1))->WaitStopped();
  m.FindVnodeInSelf(*m.GetVnodeIdByIndex(2))->WaitStopped();
  EXPECT_EQ(m.GetCloseVnodeChan()->Size(), 0u);
}

}  // namespace vnode_manager_test
}  // namespace quellnet::virtual_node
