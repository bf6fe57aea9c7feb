// The chains that the blocks of one small group form, the choice of the chain that counts, and
// the base a new or arriving block of a slot builds on.

#include <algorithm>
#include <map>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/mining/consensus/schedule.h"

namespace wuzo_chain::mining {

namespace {

// Points b at a fresh record. The record holds plain pointers to blocks, while each block shares
// ownership of its record, so moving b away releases an old record that nothing else holds.
std::shared_ptr<Group> NewChain(uint64_t height, Block* b) {
  auto c = std::make_shared<Group>();
  c->Height = height;
  c->Blocks.push_back(b);
  b->Group = c;
  return c;
}

void PutInFront(const std::shared_ptr<Group>& chain, Block* b) {
  chain->Blocks.insert(chain->Blocks.begin(), b);
  b->Group = chain;
}

bool Present(OptionalHash h) { return h != nullptr; }
bool PresentNonEmpty(OptionalHash h) { return h != nullptr && !h->empty(); }

// The longest chain; equally long ones by the smallest id of the block key picks. Keys are
// distinct chain records.
std::shared_ptr<Group> Longest(const std::map<Group*, std::shared_ptr<Group>>& chains,
                               Block* (*key)(const Group&)) {
  // The map is ordered by address, which varies between runs; the id comparison makes ties
  // repeatable. Single-block chains "n" and "m" give "m". Null when there is no chain.
  std::shared_ptr<Group> best;
  for (const auto& [_, c] : chains) {
    if (c->Blocks.empty()) continue;
    if (!best || c->Blocks.size() > best->Blocks.size() ||
        (c->Blocks.size() == best->Blocks.size() && key(*c)->Id < key(*best)->Id)) {
      best = c;
    }
  }
  return best;
}

Block* LastOf(const Group& c) { return c.Blocks.back(); }
Block* FirstOf(const Group& c) { return c.Blocks.front(); }

// Reaches chains through the blocks' own records, so a chain that no block points to any more is
// not seen. The map key removes duplicates.
std::map<Group*, std::shared_ptr<Group>> ChainsOf(const WitnessSmallGroup& g) {
  std::map<Group*, std::shared_ptr<Group>> out;
  for (const auto& w : g.Witness) {
    if (w->Block && w->Block->Group) out.emplace(w->Block->Group.get(), w->Block->Group);
  }
  return out;
}

void CopyBlocks(const std::shared_ptr<Group>& c, std::vector<Block>& out) {
  if (!c) return;
  for (Block* b : c->Blocks) out.push_back(*b);
}

}  // namespace

// Rebuilds the chain records from the last slot to the first. With a non-empty hash, only the
// chain ending at that block is followed back through PreBlockID; otherwise each block joins the
// nearest later block of the group that builds on it.
void WitnessSmallGroup::CollationRelationship(OptionalHash hash) {
  if (PresentNonEmpty(hash)) {
    Block* found = nullptr;
    for (auto it = Witness.rbegin(); it != Witness.rend(); ++it) {
      Block* b = (*it)->Block.get();
      if (!b) continue;
      if (!found) {
        if (b->Id == *hash) {
          NewChain(Height, b);
          found = b;
        }
      } else if (b->Id == found->PreBlockID) {
        PutInFront(found->Group, b);
        found = b;
      } else if (b->Height == 1) {
        NewChain(Height, b);
      }
    }
    return;
  }
  for (auto it = Witness.rbegin(); it != Witness.rend(); ++it) {
    mining::Witness* slot = it->get();
    Block* b = slot->Block.get();
    if (!b) continue;
    bool placed = false;
    // With A, then B and C both built on A, C and B each start a chain, and A stops at B, the
    // nearer slot. The result is A-B and C alone.
    for (mining::Witness* n = slot->NextWitness; n; n = n->NextWitness) {
      // Reaching a slot of another group means no later block of this group builds on b.
      if (!n->Group || n->Group->Height != Height) {
        NewChain(Height, b);
        placed = true;
        break;
      }
      Block* nb = n->Block.get();
      if (!nb || nb->PreBlockID != b->Id) continue;
      // A later block of this group was collated before this one.
      if (!nb->Group) NewChain(Height, nb);
      PutInFront(nb->Group, b);
      b->NextBlock = nb;
      nb->PreBlock = b;
      placed = true;
      break;
    }
    // At the end of the schedule a chain of its own, so that no stale record is extended.
    if (!placed) NewChain(Height, b);
    // Comes last so that it overrides the record assigned above: the block at height 1 ends up
    // pointing at a chain of its own.
    if (b->Height == 1) NewChain(Height, b);
  }
}

// Works forward instead: each block looks back through all earlier slots, across groups, for its
// predecessor. Records are kept and extended, not rebuilt. A block without a predecessor is left
// as it was, unless its height is 1.
void WitnessSmallGroup::CollationRelationshipOld() {
  for (const auto& slot : Witness) {
    Block* b = slot->Block.get();
    if (!b) continue;
    mining::Witness* p = slot->PreWitness;
    for (; p; p = p->PreWitness) {
      if (p->Block && p->Block->Id == b->PreBlockID) break;
    }
    if (b->Height == 1) {
      NewChain(Height, b);
      continue;
    }
    if (!p) continue;
    Block* pb = p->Block.get();
    if (p->Group && p->Group->Height == Height) {
      if (!pb->Group) NewChain(Height, pb);
      // A slot already on the chain is not appended again, so a repeated run leaves A, B, C
      // unchanged.
      bool holds = std::any_of(pb->Group->Blocks.begin(), pb->Group->Blocks.end(),
                               [&](Block* x) { return x->Witness == slot.get(); });
      if (!holds) {
        pb->Group->Blocks.push_back(b);
        b->Group = pb->Group;
        b->PreBlock = pb;
        pb->NextBlock = b;
      }
    } else {
      if (!b->Group) NewChain(Height, b);
      b->PreBlock = pb;
    }
  }
}

// Drops only the blocks' references; a chain already stored in BlockGroup stays alive.
void WitnessSmallGroup::CleanRelationship() {
  for (const auto& w : Witness) {
    if (w->Block) w->Block->Group.reset();
  }
}

std::shared_ptr<Group> WitnessSmallGroup::SelectionChain(OptionalHash hash) {
  std::lock_guard lock(CollationLock);
  CollationRelationship(hash);
  auto chains = ChainsOf(*this);
  // Collating by hash leaves the other blocks' earlier records in place. If A-B was collated
  // before and A is now asked for, B still points at A-B, which has to be discarded here.
  if (PresentNonEmpty(hash)) {
    std::erase_if(chains, [&](const auto& e) {
      return e.second->Blocks.empty() || e.second->Blocks.back()->Id != *hash;
    });
  }
  std::shared_ptr<Group> chosen;
  if (Present(hash)) {
    for (const auto& [_, c] : chains) {
      if (std::any_of(c->Blocks.begin(), c->Blocks.end(),
                      [&](Block* b) { return b->Id == *hash; })) {
        chosen = c;
        break;
      }
    }
  } else {
    chosen = Longest(chains, &LastOf);
  }
  if (!chosen) return nullptr;
  // Collating by hash sets no block links, and forks may have overwritten others, so the links
  // inside the chosen chain are set again.
  for (Block* b : chosen->Blocks) {
    for (Block* p : chosen->Blocks) {
      if (p != b && b->PreBlockID == p->Id) {
        b->PreBlock = p;
        p->NextBlock = b;
      }
    }
  }
  Block* first = chosen->Blocks.front();
  // Ties the chain to its base, searching the nearest earlier group first. If no group holds the
  // base, the links stay as they are.
  for (WitnessSmallGroup* g = PreGroup.get(); g; g = g->PreGroup.get()) {
    auto it = std::find_if(g->Witness.begin(), g->Witness.end(), [&](const WitnessRef& w) {
      return w->Block && w->Block->Id == first->PreBlockID;
    });
    if (it != g->Witness.end()) {
      (*it)->Block->NextBlock = first;
      first->PreBlock = (*it)->Block.get();
      break;
    }
  }
  return chosen;
}

std::shared_ptr<Group> WitnessSmallGroup::SelectionChainOld() {
  CollationRelationshipOld();
  return Longest(ChainsOf(*this), &FirstOf);
}

std::pair<bool, std::shared_ptr<Group>> WitnessSmallGroup::CheckBlockGroup(OptionalHash hash) {
  if (BlockGroup) return {true, BlockGroup};
  auto c = SelectionChain(hash);
  if (!c) return {false, nullptr};
  // More than half of the slots must be on the chain: 3 of 4, or 3 of 5. A chain that is too short
  // is still returned, for callers that look at it despite the false.
  return {c->Blocks.size() >= Witness.size() / 2 + 1, c};
}

// Fixes this group's chain and links it to the nearest earlier group that qualifies. Null has
// three meanings: already built, too few blocks, or built with no earlier group to link.
// IsBuildGroup tells the last from a refusal.
WitnessSmallGroup* WitnessSmallGroup::BuildGroup(OptionalHash hash) {
  auto* log = quellnet::engine::Log();
  if (log) {
    if (PresentNonEmpty(hash)) {
      log->Info("count group:%d preblockhash:%s", Height, utils::Hex(*hash));
    } else {
      log->Info("count group:%d", Height);
    }
  }
  if (IsBuildGroup) return nullptr;
  auto [enough, chain] = CheckBlockGroup(hash);
  if (!enough) {
    if (log)
      log->Info("The number of people in this group is too small and unqualified. group:%d",
                Height);
    return nullptr;
  }
  BlockGroup = chain;
  IsBuildGroup = true;
  WitnessSmallGroup* e = PreGroup.get();
  std::shared_ptr<Group> ec;
  for (; e; e = e->PreGroup.get()) {
    auto [ok, c] = e->CheckBlockGroup(hash);
    if (ok) {
      ec = c;
      break;
    }
  }
  if (!e) {
    if (log) log->Info("The last group found is empty");
    return nullptr;
  }
  // The forward link is a plain pointer and the backward one shares ownership, so the two chains
  // don't keep each other alive in a cycle.
  ec->NextGroup = BlockGroup.get();
  BlockGroup->PreGroup = ec;
  if (!ec->Blocks.empty() && !BlockGroup->Blocks.empty()) {
    ec->Blocks.back()->NextBlock = BlockGroup->Blocks.front();
  }
  return e;
}

// The base is the end of this group's longest chain or, without one, the end of the nearest
// earlier qualifying chain. The vector holds copies, earlier chain first: X in the previous group
// and A here give X, A.
std::pair<Block*, std::vector<Block>> Witness::FindUnconfirmedBlock() {
  std::pair<mining::Block*, std::vector<mining::Block>> out{nullptr, {}};
  if (!Group) return out;
  auto c = Group->SelectionChain(nullptr);
  if (c) out.first = c->Blocks.back();
  std::shared_ptr<mining::Group> ec;
  for (WitnessSmallGroup* e = Group->PreGroup.get(); e; e = e->PreGroup.get()) {
    auto [ok, chain] = e->CheckBlockGroup(nullptr);
    if (ok) {
      ec = chain;
      break;
    }
  }
  if (!c && ec && !ec->Blocks.empty()) out.first = ec->Blocks.back();
  CopyBlocks(ec, out.second);
  CopyBlocks(c, out.second);
  return out;
}

// Here the base is given as h. For h = A built on X, the own chain is A, the search moves on to X,
// and the previous built group supplies it, giving X, A.
std::pair<Block*, std::vector<Block>> Witness::CheckUnconfirmedBlock(const std::string& h) {
  std::pair<mining::Block*, std::vector<mining::Block>> out{nullptr, {}};
  if (!Group) return out;
  auto c = Group->SelectionChain(&h);
  std::string search = h;
  if (c) {
    out.first = c->Blocks.back();
    search = c->Blocks.front()->PreBlockID;
  }
  WitnessSmallGroup* e = Group;
  std::shared_ptr<mining::Group> ec;
  for (; e; e = e->PreGroup.get()) {
    auto [ok, chain] = e->CheckBlockGroup(&search);
    if (ok) {
      ec = chain;
      break;
    }
    if (chain && !chain->Blocks.empty()) search = chain->Blocks.front()->Id;
  }
  if (!c && ec && !ec->Blocks.empty()) out.first = ec->Blocks.back();
  // Any earlier slot holding h decides the base, overriding the chain ends chosen above.
  for (mining::Witness* p = PreWitness; p; p = p->PreWitness) {
    if (p->Block && p->Block->Id == h) {
      out.first = p->Block.get();
      break;
    }
  }
  // If this group itself qualified, its blocks come from c alone, so they are not listed twice.
  if (e && e != Group) CopyBlocks(ec, out.second);
  CopyBlocks(c, out.second);
  return out;
}

}  // namespace wuzo_chain::mining
