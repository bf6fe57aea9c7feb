#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wuzo_chain/mining/consensus/schedule.h"

namespace wuzo_chain::mining {
namespace {

// Small groups of the given sizes, heights from 1, linked as the schedule links them.
struct Sched {
  explicit Sched(std::vector<int> sizes) {
    Witness* prevSlot = nullptr;
    for (size_t i = 0; i < sizes.size(); ++i) {
      auto g = std::make_shared<WitnessSmallGroup>();
      g->Height = i + 1;
      if (!groups.empty()) {
        g->PreGroup = groups.back();
        groups.back()->NextGroup = g.get();
      }
      for (int k = 0; k < sizes[i]; ++k) {
        auto w = std::make_shared<Witness>();
        w->Group = g.get();
        w->PreWitness = prevSlot;
        if (prevSlot) prevSlot->NextWitness = w.get();
        prevSlot = w.get();
        g->Witness.push_back(w);
      }
      groups.push_back(g);
    }
  }
  Block* Put(int g, int slot, std::string id, std::string pre, uint64_t height) {
    auto& w = groups[g]->Witness[slot];
    w->Block = std::make_shared<Block>();
    w->Block->Id = std::move(id);
    w->Block->PreBlockID = std::move(pre);
    w->Block->Height = height;
    w->Block->Witness = w.get();
    return w->Block.get();
  }
  WitnessSmallGroup& G(int i) { return *groups[i]; }
  std::vector<SmallGroupRef> groups;
};

std::vector<std::string> Ids(const std::shared_ptr<Group>& c) {
  std::vector<std::string> out;
  if (c) {
    for (Block* b : c->Blocks) out.push_back(b->Id);
  }
  return out;
}

TEST(Collation, TwoBlocksOnOneBaseChooseTheLongerChain) {
  Sched s({1, 3});
  Block* x = s.Put(0, 0, "X", "W", 5);
  Block* a = s.Put(1, 0, "A", "X", 6);
  Block* b = s.Put(1, 1, "B", "A", 7);
  Block* c = s.Put(1, 2, "C", "A", 7);
  auto [enough, chain] = s.G(1).CheckBlockGroup(nullptr);
  EXPECT_TRUE(enough);
  EXPECT_EQ(Ids(chain), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(Ids(c->Group), (std::vector<std::string>{"C"}));
  EXPECT_EQ(a->NextBlock, b);
  EXPECT_EQ(b->PreBlock, a);
  // The chain's first block is linked to its base in the earlier group.
  EXPECT_EQ(a->PreBlock, x);
  EXPECT_EQ(x->NextBlock, a);
}

TEST(Collation, Thresholds) {
  // 1, 2 and 3 witnesses need 1, 2 and 2 blocks on one chain.
  struct Case {
    int witnesses, blocks;
    bool enough;
  };
  for (Case c : {Case{1, 1, true}, Case{2, 1, false}, Case{2, 2, true}, Case{3, 1, false},
                 Case{3, 2, true}}) {
    SCOPED_TRACE(c.witnesses * 10 + c.blocks);
    Sched s({1, c.witnesses});
    s.Put(0, 0, "X", "W", 5);
    std::string pre = "X";
    for (int i = 0; i < c.blocks; ++i) {
      std::string id(1, static_cast<char>('a' + i));
      s.Put(1, i, id, pre, 6 + i);
      pre = id;
    }
    EXPECT_EQ(s.G(1).CheckBlockGroup(nullptr).first, c.enough);
  }
}

TEST(Collation, HashArguments) {
  Sched s({3});
  s.Put(0, 0, "A", "Z", 6);
  s.Put(0, 1, "B", "A", 7);
  const std::string empty, b = "B", a = "A", none = "N";
  // A present but empty hash chooses nothing; an absent one the longest chain.
  EXPECT_EQ(s.G(0).SelectionChain(&empty), nullptr);
  EXPECT_EQ(Ids(s.G(0).SelectionChain(nullptr)), (std::vector<std::string>{"A", "B"}));
  // A hash chooses the chain ending at it.
  EXPECT_EQ(Ids(s.G(0).SelectionChain(&a)), (std::vector<std::string>{"A"}));
  EXPECT_EQ(Ids(s.G(0).SelectionChain(&b)), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(s.G(0).SelectionChain(&none), nullptr);
}

TEST(Collation, FirstBlockStandsAlone) {
  Sched s({2});
  Block* one = s.Put(0, 0, "G", "", 1);
  s.Put(0, 1, "H", "G", 2);
  s.G(0).CollationRelationship(nullptr);
  EXPECT_EQ(Ids(one->Group), (std::vector<std::string>{"G"}));
}

TEST(Collation, EqualChainsBreakTiesByBlockId) {
  // Two single-block chains of equal length, on two different bases.
  Sched s({2, 2});
  s.Put(0, 0, "P", "O", 5);
  s.Put(0, 1, "Q", "O", 5);
  s.Put(1, 0, "n", "P", 6);
  s.Put(1, 1, "m", "Q", 6);
  EXPECT_EQ(Ids(s.G(1).SelectionChain(nullptr)), (std::vector<std::string>{"m"}));
  EXPECT_EQ(Ids(s.G(1).SelectionChainOld()), (std::vector<std::string>{"m"}));
}

TEST(Collation, PredecessorCollationIsRepeatable) {
  Sched s({1, 3});
  Block* x = s.Put(0, 0, "X", "W", 5);
  Block* a = s.Put(1, 0, "A", "X", 6);
  s.Put(1, 1, "B", "A", 7);
  s.Put(1, 2, "C", "B", 8);
  s.G(1).CollationRelationshipOld();
  auto first = Ids(a->Group);
  EXPECT_EQ(first, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(a->PreBlock, x);
  s.G(1).CollationRelationshipOld();
  EXPECT_EQ(Ids(a->Group), first);
  EXPECT_EQ(Ids(s.G(1).SelectionChainOld()), first);
}

TEST(Collation, BuildGroupLinksToTheEarlierBuiltGroup) {
  Sched s({1, 1});
  Block* x = s.Put(0, 0, "X", "W", 5);
  // No earlier sufficient group: built all the same, nothing linked.
  EXPECT_EQ(s.G(0).BuildGroup(nullptr), nullptr);
  EXPECT_TRUE(s.G(0).IsBuildGroup);
  ASSERT_NE(s.G(0).BlockGroup, nullptr);
  // A built group keeps its chain whatever hash it is asked with.
  const std::string other = "other";
  EXPECT_EQ(s.G(0).CheckBlockGroup(&other).second, s.G(0).BlockGroup);

  Block* y = s.Put(1, 0, "Y", "X", 6);
  EXPECT_EQ(s.G(1).BuildGroup(nullptr), &s.G(0));
  EXPECT_EQ(s.G(1).BlockGroup->PreGroup, s.G(0).BlockGroup);
  EXPECT_EQ(s.G(0).BlockGroup->NextGroup, s.G(1).BlockGroup.get());
  EXPECT_EQ(x->NextBlock, y);
  EXPECT_EQ(s.G(1).BuildGroup(nullptr), nullptr);  // already built
}

TEST(Collation, BaseOfANewBlock) {
  Sched s({1, 3});
  s.Put(0, 0, "X", "W", 5);
  ASSERT_EQ(s.G(0).BuildGroup(nullptr), nullptr);
  s.Put(1, 0, "A", "X", 6);
  auto [prev, pending] = s.G(1).Witness[1]->FindUnconfirmedBlock();
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(prev->Id, "A");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Id, "X");
  EXPECT_EQ(pending[1].Id, "A");
}

TEST(Collation, BaseOfAnArrivingBlock) {
  Sched s({1, 3});
  s.Put(0, 0, "X", "W", 5);
  ASSERT_EQ(s.G(0).BuildGroup(nullptr), nullptr);
  s.Put(1, 0, "A", "X", 6);
  // The arriving block of slot 2 builds on A, the block of an earlier slot of its group.
  auto [prev, pending] = s.G(1).Witness[1]->CheckUnconfirmedBlock("A");
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(prev->Id, "A");
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].Id, "X");
  EXPECT_EQ(pending[1].Id, "A");
  // One that builds on X directly.
  auto [prevX, pendingX] = s.G(1).Witness[2]->CheckUnconfirmedBlock("X");
  ASSERT_NE(prevX, nullptr);
  EXPECT_EQ(prevX->Id, "X");
  ASSERT_EQ(pendingX.size(), 1u);
  EXPECT_EQ(pendingX[0].Id, "X");
}

}  // namespace
}  // namespace wuzo_chain::mining
