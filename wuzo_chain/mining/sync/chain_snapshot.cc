/*
 * Turns the chain's witness schedule, blocks, groups, elections and balances into one record and
 * rebuilds them from it. The linked lists are written from newest to oldest, so the front of a
 * list is its latest entry. A restore checks the record, builds detached objects, joins duplicates
 * by id, height or key, and only then swaps the result into the chain, so a failure leaves the
 * chain as it was. Many links between the objects are raw pointers, so one Restored object, handed
 * to the chain at the end, keeps them alive.
 */
#include "wuzo_chain/mining/sync/chain_snapshot.h"

#include <cstdio>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "fmt/format.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"

namespace wuzo_chain::mining {

const Error ErrSnapshotSizeTooBig = Error::New("snapshot size is too big");
const Error ErrSnapshotSkip = Error::New("snapshot skip");
const Error ErrSnapshotInternal = Error::New("snapshot internal error");
const Error ErrSnapshotNoGroup = Error::New("snapshot without a current group");
const Error ErrSnapshotIncomplete = Error::New("snapshot record incomplete");
const Error ErrSnapshotGroupIndex = Error::New("snapshot current group index out of range");
const Error ErrSnapshotNoBigGroup = Error::New("snapshot witnesses without big group");
const Error ErrSnapshotTooLong = Error::New("snapshot list too long");

namespace {

using snapconv::PtrAddr;
using snapconv::witnessKey;

std::string AddrBytesSnapshot(const std::shared_ptr<AddressCoin>& a) {
  return a ? std::string(a->Bytes().begin(), a->Bytes().end()) : std::string();
}

// A witness by its address bytes and creation time; the time's digits end at the colon.
std::string MemberKey(const Witness& w) {
  return std::to_string(w.CreateBlockTime) + ":" + AddrBytesSnapshot(w.Addr);
}

// The objects of one restore; the elections of those outside the schedule's slots are let go
// with it, as the schedule does for its own.
struct Restored {
  std::vector<std::shared_ptr<void>> keep;
  std::vector<WitnessRef> loose;
  ~Restored() {
    // A witness owns its election and the election owns its witnesses; without this reset the
    // cycle would keep both in memory.
    for (auto& w : loose) w->WitnessBigGroup.reset();
  }
};

}  // namespace

Result<std::string> ChainSnapshot::serialize() {
  WitnessChain* wc = chain_.WitnessChain.get();
  if (!wc || !wc->WitnessGroup || wc->WitnessGroup->Witness.empty() ||
      !wc->WitnessGroup->Witness.front())
    return platform::error::Fail(ErrSnapshotNoGroup);
  protos::SnapshotChain rec;
  auto& wcr = rec.WitnessChain.emplace();
  // The schedule may run beyond the current group, so the walk goes forward from the group's first
  // witness to find the newest.
  Witness* last = wc->WitnessGroup->Witness.front().get();
  while (last->NextWitness) last = last->NextWitness;
  const std::string lastBig = PtrAddr(last->WitnessBigGroup.get());
  const uint64_t limit = ctx_.WitnessBackupGroupNew * 3 + 600;

  Block* startBlock = nullptr;
  Group* startGroup = nullptr;
  WitnessSmallGroup* startSmall = nullptr;
  const WitnessBigGroup* lastRecordBig = nullptr;
  uint64_t n = 0;
  for (Witness* w = last; w; w = w->PreWitness) {
    // The test precedes the count, so limit + 1 witnesses fit: with a group size of 60 the limit
    // is 780, 781 are written and one more fails. The bound in deserialize allows the same number.
    if (n > limit) return platform::error::Fail(ErrSnapshotSizeTooBig);
    ++n;
    wcr.Witness.push_back(snapconv::toSnapshotWitness(*w));
    if (!startBlock && w->Block) startBlock = w->Block.get();
    if (!startGroup && w->Group && w->Group->BlockGroup) startGroup = w->Group->BlockGroup.get();
    if (!startSmall && w->Group) startSmall = w->Group;
    if (w->WitnessBigGroup) {
      // Neighbouring witnesses of one election share an entry and add only their key; a change of
      // election starts a new entry.
      if (!wcr.BigGroup.empty() && w->WitnessBigGroup.get() == lastRecordBig) {
        wcr.BigGroup.back().Keys.push_back(witnessKey(*w));
      } else {
        wcr.BigGroup.push_back(snapconv::toSnapshotWitnessBigGroupV2(*w));
        lastRecordBig = w->WitnessBigGroup.get();
      }
    }
  }
  for (Block* b = startBlock; b; b = b->PreBlock)
    wcr.Block.push_back(snapconv::toSnapshotBlock(*b));
  for (Group* g = startGroup; g; g = g->PreGroup.get()) {
    auto& gr = wcr.Group.emplace_back();
    gr.Height = g->Height;
    for (const Block* b : g->Blocks)
      if (b) gr.Blocks.push_back(snapconv::toSnapshotBlock(*b));
  }
  for (WitnessSmallGroup* g = startSmall; g; g = g->PreGroup.get()) {
    // Taken before the push, the size is the index this group is about to get, counted from the
    // newest.
    if (g == wc->WitnessGroup.get())
      wcr.CurrentSmallGroupIndex = static_cast<int32_t>(wcr.SmallGroup.size());
    wcr.SmallGroup.push_back(snapconv::toSnapshotWitnessSmallGroup(*g));
  }
  for (const auto& w : wc->witnessNotGroup) {
    // A restore looks waiting witnesses up among the recorded ones, so a waiting witness from
    // another election than the newest scheduled witness's stops the snapshot.
    if (PtrAddr(w->WitnessBigGroup.get()) != lastBig) return platform::error::Fail(ErrSnapshotSkip);
    wcr.WitnessNotGroup.push_back(snapconv::toSnapshotWitness(*w));
  }
  wcr.BigGroupNotGroup.emplace();
  if (chain_.WitnessBackup)
    rec.WitnessBackup.emplace() = (snapconv::toSnapshotWitnessBackup(*chain_.WitnessBackup));
  if (chain_.Balance)
    rec.Balance.emplace() = (snapconv::toSnapshotBalanceManager(*chain_.Balance, ctx_.Balance));
  rec.No = chain_.No.load();
  rec.StartingBlock = chain_.GetStartingBlock();
  rec.StartBlockTime = chain_.GetStartBlockTime();
  rec.CurrentBlock = chain_.GetCurrentBlock();
  rec.PulledStates = chain_.PulledStates.load();
  rec.HighestBlock = chain_.HighestBlock.load();
  rec.CurrentBlockHash = chain_.GetCurrentBlockHash();
  rec.SyncBlockFinish = chain_.SyncBlockFinish.load();
  rec.StopSyncBlock = chain_.StopSyncBlock.load();
  return rec.Marshal();
}

Error ChainSnapshot::deserialize(std::string_view bytes, bool light) {
  protos::SnapshotChain rec;
  if (Error err = rec.Unmarshal(bytes)) return err;
  const platform::log::ConsoleLogger& log = ctx_.Log ? *ctx_.Log : platform::log::LogZero();
  log.Info().Msgf(">>>>>> Snapshot[还原] 快照目标 当前高度:{},同步高度:{},最高高度:{}",
                  rec.CurrentBlock, rec.PulledStates, rec.HighestBlock);
  WitnessChain* wc = chain_.WitnessChain.get();
  if (!wc || !chain_.Balance || !rec.WitnessChain || !rec.WitnessBackup)
    return ErrSnapshotIncomplete;
  const protos::SnapshotWitnessChain& wcr = *rec.WitnessChain;
  const int32_t idx = wcr.CurrentSmallGroupIndex;
  // An empty list fails for every index, so smalls.front() and smalls[idx] further down are valid.
  if (idx < 0 || static_cast<size_t>(idx) >= wcr.SmallGroup.size()) return ErrSnapshotGroupIndex;
  // A witness whose key matches no election falls back to bigs[0], so there must be one.
  if (wcr.BigGroup.empty() && !wcr.Witness.empty()) return ErrSnapshotNoBigGroup;
  // The serialiser writes no more witnesses than the schedule's limit, and the schedule keeps
  // no block, group or election without a witness of its own: a longer list is damage.
  const size_t most = ctx_.WitnessBackupGroupNew * 3 + 600 + 1;
  if (wcr.Witness.size() > most || wcr.Block.size() > most || wcr.Group.size() > most ||
      wcr.SmallGroup.size() > most || wcr.BigGroup.size() > most)
    return ErrSnapshotTooLong;
  for (const auto& g : wcr.Group)
    if (g.Blocks.size() > most) return ErrSnapshotTooLong;

  // From here on an early return destroys this object, which also undoes the ownership cycles
  // built so far.
  auto restored = std::make_shared<Restored>();
  auto& keep = restored->keep;

  std::vector<std::shared_ptr<Block>> blocks;
  for (const auto& r : wcr.Block) {
    auto b = snapconv::toBlock(r);
    if (!blocks.empty()) {
      // With records 12, 11, 10, the pass for 11 makes it the predecessor of 12 and 12 its
      // successor; the last record is given no predecessor here.
      blocks.back()->PreBlock = b.get();
      blocks.back()->PreBlockID = b->Id;
      b->NextBlock = blocks.back().get();
    }
    blocks.push_back(std::move(b));
  }
  std::vector<std::shared_ptr<Group>> groups;
  for (const auto& r : wcr.Group) {
    auto g = std::make_shared<Group>();
    g->Height = r.Height;
    for (const auto& br : r.Blocks) {
      auto b = snapconv::toBlock(br);
      // Blocks holds raw pointers, so keep must own these copies, even those later swapped for an
      // entry of the main list.
      g->Blocks.push_back(b.get());
      keep.push_back(std::move(b));
    }
    if (!groups.empty()) {
      groups.back()->PreGroup = g;
      g->NextGroup = groups.back().get();
    }
    groups.push_back(std::move(g));
  }
  std::vector<SmallGroupRef> smalls;
  for (const auto& r : wcr.SmallGroup) {
    SmallGroupRef g = snapconv::toWitnessSmallGroup(r, keep);
    if (!smalls.empty()) {
      smalls.back()->PreGroup = g;
      g->NextGroup = smalls.back().get();
    }
    smalls.push_back(std::move(g));
  }
  std::vector<std::shared_ptr<WitnessBigGroup>> bigs;
  std::unordered_map<std::string, size_t> keys;
  std::unordered_map<std::string, WitnessRef> identity;
  for (size_t i = 0; i < wcr.BigGroup.size(); ++i) {
    const auto& r = wcr.BigGroup[i];
    auto bg = snapconv::toWitnessBigGroup(r, keep);
    for (const auto& k : r.Keys) keys[k] = i;
    for (size_t j = 0; j < bg->Witnesses.size(); ++j) {
      bg->Witnesses[j]->WitnessBigGroup = bg;
      // PtrAddr serves purely as an identity within the record. Pairing by j needs the rebuilt
      // list to have the order and length of the recorded one.
      identity[r.Witnesses[j].PtrAddr] = bg->Witnesses[j];
      restored->loose.push_back(bg->Witnesses[j]);
    }
    for (auto& b : bg->WitnessBackup) {
      b->WitnessBigGroup = bg;
      restored->loose.push_back(b);
    }
    bigs.push_back(std::move(bg));
  }
  std::vector<WitnessRef> ws;
  std::vector<SmallGroupRef> placeholders;
  for (const auto& r : wcr.Witness) {
    SmallGroupRef ph;
    WitnessRef w = snapconv::toWitness(r, &ph);
    placeholders.push_back(ph);
    // The witness's Group is a raw pointer, so its provisional small group must stay owned in case
    // no listed one has that height.
    keep.push_back(std::move(ph));
    auto k = keys.find(witnessKey(*w));
    w->WitnessBigGroup = bigs[k == keys.end() ? 0 : k->second];
    if (!ws.empty()) {
      ws.back()->PreWitness = w.get();
      w->NextWitness = ws.back().get();
    }
    // A scheduled witness overrides an election's copy under the same identity, so waiting entries
    // resolve to the scheduled object.
    identity[r.PtrAddr] = w;
    restored->loose.push_back(w);
    ws.push_back(std::move(w));
  }
  // Matching goes through maps that keep the first entry in list order, as the lists are read.
  std::unordered_map<std::string, std::shared_ptr<Block>> blockById;
  for (auto& b : blocks) blockById.try_emplace(b->Id, b);
  std::unordered_map<std::string, std::shared_ptr<Group>> groupByBlock;
  std::unordered_map<uint64_t, std::shared_ptr<Group>> groupByHeight;
  for (auto& g : groups) {
    groupByHeight.try_emplace(g->Height, g);
    for (const Block* x : g->Blocks)
      if (x) groupByBlock.try_emplace(x->Id, g);
  }
  std::unordered_map<std::string, Witness*> witnessByBlock;
  std::unordered_map<std::string, WitnessRef> witnessByKey;
  for (auto& w : ws) {
    if (w->Block) witnessByBlock.try_emplace(w->Block->Id, w.get());
    witnessByKey.try_emplace(MemberKey(*w), w);
  }
  std::unordered_map<uint64_t, SmallGroupRef> smallByHeight;
  for (auto& g : smalls) smallByHeight.try_emplace(g->Height, g);

  for (auto& b : blocks) {
    if (auto it = groupByBlock.find(b->Id); it != groupByBlock.end()) b->Group = it->second;
    if (auto it = witnessByBlock.find(b->Id); it != witnessByBlock.end()) b->Witness = it->second;
  }
  std::unordered_set<const WitnessBigGroup*> replaced;
  for (auto& w : ws) {
    if (auto it = smallByHeight.find(w->Group->Height); it != smallByHeight.end())
      w->Group = it->second.get();
    if (w->Block) {
      if (auto it = blockById.find(w->Block->Id); it != blockById.end()) w->Block = it->second;
    }
    // Once per election: a second pass would find the same witnesses.
    if (w->WitnessBigGroup && replaced.insert(w->WitnessBigGroup.get()).second) {
      // An election carries its own copies of its witnesses. Those with the address and creation
      // time of a scheduled witness are replaced by that object, and the others stay as built.
      auto replace = [&](std::vector<WitnessRef>& list) {
        for (auto& m : list) {
          auto it = witnessByKey.find(MemberKey(*m));
          if (it != witnessByKey.end()) m = it->second;
        }
      };
      replace(w->WitnessBigGroup->Witnesses);
      replace(w->WitnessBigGroup->WitnessBackup);
    }
    w->StopMining = std::make_shared<StopMiningQueue>();
    w->StopMining->Offer();
  }
  // Each small group's slots take its witnesses from the last slot back, newest first.
  std::unordered_map<uint64_t, std::vector<WitnessRef>> witnessesByGroup;
  for (auto& w : ws) witnessesByGroup[w->Group->Height].push_back(w);
  for (auto& g : smalls) {
    size_t slot = g->Witness.size();
    if (auto it = witnessesByGroup.find(g->Height); it != witnessesByGroup.end()) {
      for (auto& w : it->second) {
        if (slot == 0) break;
        // For three slots and witnesses 9, 8, 7, newest first, 9 goes to slot 2, 8 to slot 1 and 7
        // to slot 0. A surplus is dropped, and with fewer witnesses the front slots stay as they
        // were.
        g->Witness[--slot] = w;
      }
    }
    if (auto it = groupByHeight.find(g->Height); it != groupByHeight.end())
      g->BlockGroup = it->second;
  }
  for (auto& g : groups) {
    for (auto& b : g->Blocks) {
      if (auto it = blockById.find(b->Id); it != blockById.end()) b = it->second.get();
    }
  }
  std::vector<WitnessRef> notGroup;
  for (const auto& r : wcr.WitnessNotGroup) {
    auto it = identity.find(r.PtrAddr);
    // Waiting witnesses are looked up, not built; an unknown identity ends the restore while the
    // chain is still untouched.
    if (it == identity.end()) return ErrSnapshotInternal;
    notGroup.push_back(it->second);
  }
  for (auto& b : blocks) keep.push_back(b);
  for (auto& g : groups) keep.push_back(g);
  for (auto& g : smalls) keep.push_back(g);
  for (auto& w : ws) keep.push_back(w);

  // Nothing of the chain has changed so far.
  std::unique_ptr<WitnessBackup> backup = snapconv::toWitnessBackup(*rec.WitnessBackup, &chain_);
  std::unique_ptr<WitnessBackup> ownBackup;
  // Receives the transaction manager and event bus of the present balance manager, so it has to be
  // built before that one is replaced below.
  std::unique_ptr<BalanceManager> balance =
      snapconv::toBalanceManager(rec.Balance.get(), &chain_, ownBackup, chain_.Balance->txManager,
                                 chain_.Balance->eventBus, ctx_.Balance);
  balance->ownWitnessBackup = std::move(ownBackup);
  // The raw pointer must be taken before the move empties backup; it also points to the new object
  // by the time the old one is freed.
  wc->witnessBackup = backup.get();
  chain_.WitnessBackup = std::move(backup);
  chain_.Balance = std::move(balance);
  // The outgoing waiting witnesses drop their elections first, since a witness and its election
  // own each other.
  for (auto& w : wc->witnessNotGroup) w->WitnessBigGroup.reset();
  wc->witnessNotGroup = std::move(notGroup);
  chain_.SetCurrentBlock(rec.CurrentBlock, rec.GetCurrentBlockHash());
  chain_.PulledStates = rec.PulledStates;
  chain_.HighestBlock = rec.HighestBlock;

  SmallGroupRef current = smalls[static_cast<size_t>(idx)];
  if (!light && !current->Witness.empty()) {
    for (Witness* w = current->Witness.front().get(); w; w = w->NextWitness) {
      // With the current block at 100, uncounted blocks from 101 up are detached, from the current
      // group onward. Counted blocks and those up to 100 stay, and a light restore leaves them all
      // in place.
      if (w->Block && !w->Block->isCount.load() && w->Block->Height > rec.CurrentBlock)
        w->Block.reset();
    }
  }
  // The old schedule's witnesses must be told to stop while their groups can still be reached
  // through wc; the next lines install the new groups.
  for (auto* g = wc->LastGroup(); g; g = g->PreGroup.get())
    for (auto& w : g->Witness) w->StopMining->StopAll();
  wc->SetWitnessGroup(current);
  wc->InstallLastGroup(smalls.front());
  chain_.No = rec.No;
  chain_.SetStartingBlock(rec.StartingBlock, rec.StartBlockTime);
  chain_.StopSyncBlock = rec.StopSyncBlock;
  // The flag is cleared whatever value the record holds.
  chain_.SyncBlockFinish = false;
  chain_.SetTemp(nullptr);
  // Assigned last, because this lets go of the objects of an earlier restore, which the chain may
  // have used until the lines above replaced them.
  chain_.restoredSnapshot = std::move(restored);
  return Error();
}

// Runs deserialize and logs its duration whether or not it succeeded. Without a clock both times
// are zero and the text is 0ns.
Error ChainSnapshot::Timed(std::string_view bytes, bool light) {
  platform::clock::Duration start = ctx_.Clock ? ctx_.Clock->Now() : platform::clock::Duration{};
  Error err = deserialize(bytes, light);
  platform::clock::Duration end = ctx_.Clock ? ctx_.Clock->Now() : platform::clock::Duration{};
  const platform::log::ConsoleLogger& log = ctx_.Log ? *ctx_.Log : platform::log::LogZero();
  log.Info().Msgf(">>>>>> Snapshot[反序列化] 主链反序列化耗时(ms):{},字节:{}",
                  DurationText(end - start), bytes.size());
  return err;
}

}  // namespace wuzo_chain::mining
