// Vnode tables (admission by the logic-id rule, removals, the by-node index), the one-by-one
// choice, the search loop and the autonomy token, on an injected clock.

#include "quellnet/virtual_node/vnode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "quellnet/nodeStore/id.h"
#include "utils/fake_clock.h"

namespace quellnet::virtual_node {
namespace vnode_test {

using nodeStore::U256;

// The host's start-up discovery, settled when the test opens it.
class Gate : public AutonomyFinish {
 public:
  void WaitAutonomyFinish() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Fixture {
  explicit Fixture(bool gateOpen = true) {
    if (gateOpen) gate->Open();
    vnode =
        Vnode::NewVnode(1, std::string(32, '\x5A'), search, root.get_token(), gate, closing,
                        VnodeTimes{&clock, std::chrono::seconds(6000), std::chrono::seconds(60)});
  }
  ~Fixture() {
    gate->Open();  // the loop must leave the host's wait before the vnode can go
    vnode.reset();
  }
  // A genuine record (its id derived from its node and index) of the node whose id is 32 times
  // the given byte, whose id first differs from the own vnode id at bit `top` and, with `next`,
  // differs at bit top - 1 too or not: it then holds target point `top` and none other, while
  // nothing nearer to the own id is known. Found by trying the node's indexes.
  Vnodeinfo Derived(char node, unsigned top, std::optional<bool> next = {}) const {
    const U256 self = U256::FromBytes(vnode->GetSelfVnodeinfo().Vid);
    const U256 low = U256().FlipBit(top), below = top > 0 ? U256().FlipBit(top - 1) : U256();
    for (uint64_t i = 1;; i++) {
      auto r = BuildNodeinfo(i, std::string(32, node));
      const U256 d = U256::FromBytes(r->Vid) ^ self;
      if (d < low || (top < 255 && d >= U256().FlipBit(top + 1))) continue;
      if (next && ((d ^ low) >= below) != *next) continue;
      return *r;
    }
  }

  utils::FakeClock clock;
  std::stop_source root;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<SearchQueue> search = std::make_shared<SearchQueue>(100);
  std::shared_ptr<CloseQueue> closing = std::make_shared<CloseQueue>(100);
  std::shared_ptr<Vnode> vnode;
};

Vnodeinfo Rec(char node, uint64_t index) { return *BuildNodeinfo(index, std::string(32, node)); }

std::set<std::string> Vids(const std::vector<Vnodeinfo>& list) {
  std::set<std::string> out;
  for (const auto& r : list) out.insert(r.Vid);
  return out;
}

TEST(VnodeTest, AdmissionAndIndex) {
  Fixture f(false);  // the loop stays in the host's wait, so signals stay visible
  Vnode& v = *f.vnode;
  EXPECT_EQ(
      Vnode::NewVnode(max_vnode_index + 1, "n", f.search, f.root.get_token(), f.gate, f.closing),
      nullptr);

  // Index 0, the own record and records whose id is not the one their node and index give are
  // refused, without a signal.
  const Vnodeinfo y0 = f.Derived('Z', 250);
  Vnodeinfo claimed = y0, moved = y0;
  claimed.Nid = std::string(32, 'X');  // another node's id claimed
  moved.Index++;
  for (const Vnodeinfo& r : {Rec('Z', 0), v.GetSelfVnodeinfo(), claimed, moved}) {
    EXPECT_FALSE(v.AddLogicVnodeinfosCheckChange({r}));
  }
  EXPECT_FALSE(v.TakeChangeSignal());
  EXPECT_TRUE(v.GetVnodeinfoAllNotSelf().empty());

  // The first offer fills every point; a repeat changes nothing.
  EXPECT_TRUE(v.AddLogicVnodeinfosCheckChange({y0}));
  EXPECT_TRUE(v.TakeChangeSignal());
  EXPECT_FALSE(v.AddLogicVnodeinfos({y0}));
  EXPECT_FALSE(v.EqualLogicNodes({y0}));
  EXPECT_FALSE(v.EqualLogicNodes({}));

  // Node X gets two vnodes, each holding one point (255 and 254); node W then takes those points
  // one by one.
  const Vnodeinfo a = f.Derived('X', 255, true);
  const Vnodeinfo b = f.Derived('X', 254, true);
  EXPECT_TRUE(v.AddLogicVnodeinfos({a, b}));
  EXPECT_TRUE(v.EqualLogicNodes({a, Rec('X', 999)}));
  EXPECT_EQ(Vids(v.GetVnodeinfoAllNotSelf()), (std::set<std::string>{y0.Vid, a.Vid, b.Vid}));
  EXPECT_EQ(v.IndexedVnodes(a.Nid).size(), 2u);

  EXPECT_TRUE(v.AddLogicVnodeinfos({f.Derived('W', 255, false)}));
  EXPECT_EQ(v.FindVnodeinfo(a.Vid), nullptr);
  EXPECT_EQ(v.IndexedVnodes(a.Nid), std::vector<std::string>{b.Vid});
  EXPECT_TRUE(v.CheckVnodeinfoExistByNid(a.Nid));

  EXPECT_TRUE(v.AddLogicVnodeinfos({f.Derived('W', 254, false)}));
  EXPECT_FALSE(v.CheckVnodeinfoExistByNid(a.Nid));
  EXPECT_EQ(v.IndexedVnodes(std::string(32, 'W')).size(), 2u);
  ASSERT_NE(v.FindVnodeinfo(y0.Vid), nullptr);
  EXPECT_EQ(*v.FindVnodeinfo(y0.Vid), y0);
}

TEST(VnodeTest, Removals) {
  Fixture f(false);
  Vnode& v = *f.vnode;
  const Vnodeinfo y0 = f.Derived('Z', 250);
  const Vnodeinfo a = f.Derived('X', 255, true);
  const Vnodeinfo b = f.Derived('X', 254, true);
  ASSERT_TRUE(v.AddLogicVnodeinfos({y0, a, b}));

  // Nothing known: false, no signal.
  EXPECT_FALSE(v.DeleteNid(std::string(32, 'Q')));
  Vnodeinfo unknown = Rec('Q', 1);
  EXPECT_FALSE(v.DeleteVid(&unknown));
  EXPECT_FALSE(v.DeleteVid(nullptr));
  Vnodeinfo noNid{"", 1, a.Vid};
  EXPECT_FALSE(v.DeleteVid(&noNid));
  EXPECT_FALSE(v.TakeChangeSignal());

  // One of X's two: X keeps its entry.
  EXPECT_TRUE(v.DeleteVid(&a));
  EXPECT_TRUE(v.TakeChangeSignal());
  EXPECT_EQ(v.IndexedVnodes(a.Nid), std::vector<std::string>{b.Vid});

  // The node id names the whole node.
  EXPECT_TRUE(v.DeleteNid(a.Nid));
  EXPECT_TRUE(v.TakeChangeSignal());
  EXPECT_EQ(Vids(v.GetVnodeinfoAllNotSelf()), std::set<std::string>{y0.Vid});
  EXPECT_FALSE(v.CheckVnodeinfoExistByNid(a.Nid));

  // The only logical vnode of a node leaves the by-node index too.
  v.VnodeDelAddr(y0.Vid);
  EXPECT_TRUE(v.GetVnodeinfoAllNotSelf().empty());
  EXPECT_FALSE(v.CheckVnodeinfoExistByNid(y0.Nid));
  EXPECT_TRUE(v.IndexedNodes().empty());

  // Also from the one-by-one tables.
  v.UpVnodeInfo.Store(b.Vid, VnodeinfoS{b.Nid, b.Index, b.Vid, "h", 1, 2, 3});
  v.DownVnodeInfo.Store(a.Vid, VnodeinfoS{a.Nid, a.Index, a.Vid, "h", 1, 2, 3});
  v.VnodeDelAddr(b.Vid);
  EXPECT_TRUE(v.GetUpVnodeInfo().empty());
  EXPECT_EQ(v.GetDownVnodeInfo().size(), 1u);
}

TEST(VnodeTest, ConcurrentOffersAndRemovalsKeepTablesConsistent) {
  Fixture f;
  Vnode& v = *f.vnode;
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 16; t++) {
    tasks.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 300; i++) {
        Vnodeinfo r = Rec(static_cast<char>('A' + rng() % 6), 1 + rng() % 40);
        switch (rng() % 5) {
          case 0:
            v.DeleteVid(&r);
            break;
          case 1:
            v.DeleteNid(r.Nid);
            break;
          case 2:
            v.VnodeDelAddr(r.Vid);
            break;
          default:
            v.AddLogicVnodeinfosCheckChange({r});
        }
      }
    });
  }
  tasks.clear();
  auto all = v.GetVnodeinfoAllNotSelf();
  size_t indexed = 0;
  for (const AddressNet& nid : v.IndexedNodes()) {
    auto vids = v.IndexedVnodes(nid);
    EXPECT_FALSE(vids.empty());
    for (const auto& vid : vids) {
      auto r = v.FindVnodeinfo(vid);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Nid, nid);
      indexed++;
    }
  }
  EXPECT_EQ(indexed, all.size());
  EXPECT_LE(all.size(), 256u);
}

std::string Lead(unsigned char first) {
  return std::string(1, static_cast<char>(first)) + std::string(31, '\x01');
}

TEST(VnodeTest, OneByOneChoice) {
  Fixture f;
  Vnode& v = *f.vnode;
  std::vector<VnodeinfoS> list;
  for (unsigned char c : {0x20, 0x10, 0x30})
    list.push_back(VnodeinfoS{"n", 1, Lead(c), "", 0, 0, 0});
  auto [sorted, above] = Vnode::GetSortAddressNetExtend(list, Lead(0x20));
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].Vid, Lead(0x30));
  EXPECT_EQ(sorted[2].Vid, Lead(0x10));
  EXPECT_EQ(above, 1u);  // equal ids are not counted

  struct Case {
    unsigned char target, chosen;
  };
  for (Case c : {Case{0x25, 0x30}, Case{0x35, 0x30}, Case{0x05, 0x10}, Case{0x20, 0x30}}) {
    auto [nid, vid, other] = v.SearchAVnodeByOnebyone(&list, Lead(c.target));
    ASSERT_NE(vid, nullptr);
    EXPECT_EQ(*vid, Lead(c.chosen)) << int(c.target);
    EXPECT_EQ(*nid, "n");
    EXPECT_TRUE(other);
  }
  auto [n0, v0, other0] = v.SearchAVnodeByOnebyone(nullptr, Lead(1));
  EXPECT_EQ(n0, nullptr);
  EXPECT_TRUE(other0);

  auto own = v.GetOnebyoneVnodeInfo();
  ASSERT_EQ(own.size(), 1u);
  const Vnodeinfo self = v.GetSelfVnodeinfo();
  EXPECT_EQ(own[0], (VnodeinfoS{self.Nid, self.Index, self.Vid, "", 0, 0, 0}));
  auto [ns, vs, otherSelf] = v.SearchAVnodeByOnebyone(&own, Lead(0));
  EXPECT_EQ(*vs, self.Vid);
  EXPECT_FALSE(otherSelf);
}

TEST(VnodeTest, SearchLoopGivesOneListForTwoSignals) {
  Fixture f(false);
  Vnode& v = *f.vnode;
  const Vnodeinfo y0 = f.Derived('Z', 250);
  ASSERT_TRUE(v.AddLogicVnodeinfosCheckChange({y0}));
  ASSERT_TRUE(v.AddLogicVnodeinfosCheckChange({f.Derived('X', 255)}));
  f.gate->Open();
  f.clock.AwaitWaits(2);  // the first wait took the one signal; the second waits for the cycle
  ASSERT_EQ(f.search->Size(), 1u);
  auto list = *f.search->TryReceive();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]->Self, v.GetSelfVnodeinfo());
  EXPECT_EQ((*list)[0]->Target, Vnodeinfo{});
  std::set<std::string> targets{(*list)[1]->Target.Vid, (*list)[2]->Target.Vid};
  EXPECT_EQ(targets, Vids(v.GetVnodeinfoAllNotSelf()));

  // The cycle timer alone starts the next search.
  f.clock.Advance(std::chrono::seconds(6000));
  f.clock.AwaitWaits(3);
  EXPECT_EQ(f.search->Size(), 1u);

  v.Destroy();
  v.WaitStopped();
  ASSERT_EQ(f.closing->Size(), 1u);
  EXPECT_EQ(**f.closing->TryReceive(), v.GetSelfVnodeinfo());
}

TEST(VnodeTest, AutonomyToken) {
  Fixture f(false);  // the only clock waits are the test's
  Vnode& v = *f.vnode;
  EXPECT_FALSE(v.CheckAutonomyFinish());
  std::jthread waiter([&] { v.WaitAutonomyFinish(); });
  f.clock.AwaitWaits(1);
  f.clock.Advance(std::chrono::seconds(60));
  waiter.join();
  EXPECT_TRUE(v.CheckAutonomyFinish());
  v.WaitAutonomyFinish();  // passes at once: the token stays
  EXPECT_TRUE(v.CheckAutonomyFinish());

  Fixture g(false);
  g.vnode->SetAutonomyFinish();
  g.vnode->SetAutonomyFinish();
  g.vnode->WaitAutonomyFinish();
  EXPECT_TRUE(g.vnode->CheckAutonomyFinish());

  // Cancelled: the wait returns without a token.
  Fixture h(false);
  h.root.request_stop();
  h.vnode->WaitAutonomyFinish();
  EXPECT_FALSE(h.vnode->CheckAutonomyFinish());
}

}  // namespace vnode_test
}  // namespace quellnet::virtual_node
