/*
 * Takes a block through its checks, places it with its scheduled witness and then moves the
 * counted part of the chain forward. importBlock does the work under the work-mode lock, which
 * AddBlockOther takes and AddBlockSelf receives from its caller. Signature tasks run beside the
 * structural checks and are handed to SetWitnessBlock; they must be stopped before anything is
 * counted. After placement, forks are cleaned, confirmed groups are counted, and the black list,
 * free gas and snapshot steps work from the new current block.
 */
#include "wuzo_chain/mining/block/import.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "utils/merkle.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/pay_signs.h"
#include "wuzo_chain/mining/consensus/election.h"
#include "wuzo_chain/mining/exchange/token_controllers.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/state/log.h"

namespace wuzo_chain::mining {

const Error ERROR_repeat_import_block = Error::New("Repeat import block");
const Error ERROR_fork_import_block =
    Error::New("The front block cannot be found, and the new block is discontinuous");
const Error ERROR_import_block_height_not_continuity =
    Error::New("Import block height discontinuity");
const Error ERROR_not_strict_import_block = Error::New("Not strict import block");
const Error ERROR_swap_tx_check_fail = Error::New("swap tx check fail");
const Error ERROR_import_block_illegal_tx = Error::New("import block illegal transaction");
const Error ErrBlockNTx = Error::New("block transaction count differs from its ids");
const Error ErrBlockMerkleRoot = Error::New("block merkle root differs from its ids");
const Error ErrBlockTimeBeforeSlot = Error::New("block time before its slot");

// The sentinel stays the cause, so platform::error::Is still recognises it behind the longer text;
// importBlock relies on that for placement errors.
Error IllegalTxError(const std::string& why) {
  return Error::WithCause(ERROR_import_block_illegal_tx.Text() + ": " + why,
                          ERROR_import_block_illegal_tx);
}

namespace {

namespace cfg = wuzo_chain::config;

// TrySend is used because this runs with the import lock held. The log line appears only when the
// signal was taken.
void SignalSync(ChainCore& c) {
  if (c.state.syncSignalChain.TrySend(false)) LogInfo("Put in sync queue");
}

// Holds the pools' check gate shut for the import and opens it on every way out.
class GateGuard {
 public:
  explicit GateGuard(TxCheck* g) : g_(g) {
    if (g_) g_->BeginImport();
  }
  ~GateGuard() {
    if (g_) ResetImportTag(*g_);
  }
  // A copy would open the gate a second time, possibly while the import is still running.
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;

 private:
  TxCheck* g_;
};

WitnessSmallGroup* LastGroup(WitnessChain& wc) { return wc.LastGroup(); }

// The ids the head gives the block's transactions: its own, less those excluded at its height,
// which only then are copied, to own.
std::span<const std::string> TxIdsOf(const BlockHeadVO& bhvo, std::vector<std::string>& own) {
  // The span points into the head or into own, so both must outlive it.
  const std::vector<std::string>& all = bhvo.BH->Tx;
  auto excluded = [&](const cfg::ExcludeTx& e) { return e.Height == bhvo.BH->Height; };
  if (std::none_of(cfg::Exclude_Tx.begin(), cfg::Exclude_Tx.end(), excluded)) return all;
  own = all;
  for (const auto& e : cfg::Exclude_Tx) {
    if (!excluded(e)) continue;
    // Removes one match per entry, as ApplyExclusions does with the transactions, so the two lists
    // stay aligned.
    if (auto it = std::find(own.begin(), own.end(), e.TxByte); it != own.end()) own.erase(it);
  }
  return own;
}

Error CheckTxsAgainst(ChainCore& c, const BlockHeadVO& bhvo, std::span<const std::string> ids);

// The earliest slot time a block of group height h can have: one block time per group after
// the last group's last slot.
bool TooFarAhead(ChainCore& c, uint64_t h) {
  WitnessSmallGroup* last = LastGroup(c.wc);
  // Also keeps the unsigned subtraction below from wrapping.
  if (!last || last->Witness.empty() || h <= last->Height) return false;
  // At least 1, since it is a divisor below.
  int64_t bt = std::max<int64_t>(c.wc.BlockTimeSeconds(), 1);
  uint64_t groups = h - last->Height;
  int64_t now = c.clock.UnixSeconds();
  int64_t base = last->Witness.back()->CreateBlockTime;
  // Compared without overflow: groups * bt > now + bt - base.
  int64_t room = now + bt - base;
  // A negative room would turn into a huge number in the cast and let any height through.
  if (room < 0) return true;
  // With the last group at height 10, its last slot at 1000, a block time of 10 and the clock at
  // 1025, room is 35 and allows 3 groups: height 13 passes, 14 is too far.
  return groups > static_cast<uint64_t>(room) / static_cast<uint64_t>(bt);
}

Error importBlock(ChainCore& c, BlockHeadVO& bhvo) {
  // Comes first, so that each return below opens the gate again.
  GateGuard gate(c.gate);
  auto start = c.clock.Now();
  if (!bhvo.BH) return ERROR_fork_import_block;
  BlockHead& h = *bhvo.BH;
  LogInfo("====== Import block group:%d block:%d prehash:%s hash:%s witness:%s", h.GroupHeight,
          h.Height, utils::Hex(h.Previousblockhash), utils::Hex(h.Hash), h.Witness.B58String());
  // Fills in a missing hash; one that is already set stays.
  h.BuildBlockHash();

  // The previous head must be stored; the block itself is stored only once placed.
  if (h.Height > 1) {
    if (h.Previousblockhash.size() > 1022 || !c.env.LevelDB) {
      LogError("收到的区块不连续，则从邻居节点同步");
      SignalSync(c);
      return Error();
    }
    auto prev = LoadBlockHeadByHash(*c.env.LevelDB, h.Previousblockhash);
    // A head that is merely absent does not end the import here. For groups after the first,
    // FindPreWitnessForBlock decides below whether the predecessor is known.
    if (!prev && prev.error() != cfg::ERROR_db_not_exist) {
      LogWarn("save block error %s", prev.error().Text());
      return prev.error();
    }
  }
  uint64_t current = c.chain.GetCurrentBlock();
  // At or below the counted height nothing can be added: with 50 counted, another block 50 is a
  // repeat if it is already placed and a fork otherwise.
  if (current >= h.Height) {
    LogInfo("不能导入比统计高度低的区块");
    if (CheckRepeatImportBlock(c.wc, bhvo)) {
      LogInfo("重复导入区块");
      return ERROR_repeat_import_block;
    }
    return ERROR_fork_import_block;
  }
  std::string currentHash = c.chain.GetCurrentBlockHash();
  // Only the block directly above the counted one can be compared with its hash; higher ones are
  // checked through the schedule. An empty hash means there is nothing to compare with yet.
  if (!currentHash.empty() && h.Height == current + 1 && h.Previousblockhash != currentHash) {
    LogInfo("比已经统计的区块高度+1的区块，前置区块必须对应");
    return ERROR_fork_import_block;
  }
  int64_t now = c.clock.UnixSeconds();
  // Allows one block time of clock difference: with a block time of 10 and the clock at 1000, 1010
  // passes and 1011 does not.
  if (h.Time > now + c.wc.BlockTimeSeconds()) {
    LogWarn("Build block It's too late %d %d", h.Time, now);
    return cfg::ERROR_advanced_by_build_block;
  }
  // Stops a far-off group height before the schedule would be extended up to it further down.
  if (h.GroupHeight != 1 && TooFarAhead(c, h.GroupHeight)) return ERROR_fork_import_block;
  // Changes the block's own list, so it must run before the swap check and before the comparison
  // with the ids, from which excluded ones are dropped too.
  ApplyExclusions(h.Height, bhvo.Txs);
  if (auto err = c.state.oBook->CheckSwap(bhvo.Txs)) {
    LogWarn("CheckSwap failed %s", err.Text());
    return ERROR_swap_tx_check_fail;
  }
  if (CheckRepeatImportBlock(c.wc, bhvo)) {
    LogInfo("重复导入区块");
    return ERROR_repeat_import_block;
  }
  // The signature checks begin as soon as the block is known to be new, beside the checks
  // before its placement. They read the head's ids, since the transactions' own are rebuilt
  // meanwhile; ids outlives them.
  std::vector<std::string> excludedIds;
  std::span<const std::string> ids = TxIdsOf(bhvo, excludedIds);
  // Declared after the ids, so that on an early return it is destroyed before them, while the
  // strings its tasks read still exist.
  std::optional<PaySigns> signs;
  // Block 1 gets no signature tasks; SetWitnessBlock then receives a null pointer.
  if (h.Height != 1) signs.emplace(c, bhvo.Txs, ids);
  if (auto err = CheckTxsAgainst(c, bhvo, ids)) {
    LogError("在导入区块时,存在交易不合法: %s", err.Text());
    return IllegalTxError(err.Text());
  }
  Witness* p = nullptr;
  if (h.GroupHeight != 1) {
    p = FindPreWitnessForBlock(c.wc, h.Previousblockhash);
    if (!p) {
      if (h.Height < current) {
        LogError("有见证人节点分叉了，还在继续出块，但是分叉的长度没有自己的链长");
        return Error();
      }
      LogWarn(
          "The front block cannot be found, and the new block is discontinuous with a new "
          "height:%d preblockhash:%s",
          h.Height, utils::Hex(h.Previousblockhash));
      SignalSync(c);
      return ERROR_fork_import_block;
    }
    // Heights have no gaps: the block must stand exactly one above its predecessor.
    if (!p->Block || h.Height != p->Block->Height + 1) {
      LogError("new block height fail,pre height:%d new height:%d", p->Block ? p->Block->Height : 0,
               h.Height);
      return ERROR_import_block_height_not_continuity;
    }
    // Steps back over predecessors in the block's own group. For the third block of group 8, p
    // moves from the second to the first and then to the last block before group 8.
    while (p->Group && p->Group->Height == h.GroupHeight) {
      Witness* q = p->Block ? FindPreWitnessForBlock(c.wc, p->Block->PreBlockID) : nullptr;
      if (!q) {
        LogInfo("ERROR_fork_import_block");
        return ERROR_fork_import_block;
      }
      p = q;
    }
    for (WitnessSmallGroup* g = p->Group ? p->Group->NextGroup : nullptr;
         g && g->Height < h.GroupHeight; g = g->NextGroup) {
      // A group in between that already has its chain chosen would be skipped by this block, which
      // makes the block a fork.
      if (g->BlockGroup) {
        LogInfo("ERROR_fork_import_block");
        return ERROR_fork_import_block;
      }
    }
    auto [w0, beyond] = FindWitnessForBlockOnly(c.wc, bhvo);
    // The schedule does not reach this block's group yet. The last unconfirmed block's group is
    // built and counted first, then the schedule is extended.
    if (!w0 && beyond) {
      LogInfo("The new height of the witness for this block cannot be found:%d", h.Height);
      WitnessSmallGroup* last = LastGroup(c.wc);
      if (!last || last->Witness.empty()) return ERROR_fork_import_block;
      auto [b, pendingCopies] = last->Witness.back()->FindUnconfirmedBlock();
      if (!b || !b->Witness || !b->Witness->Group) return ERROR_fork_import_block;
      // Counting writes what the tasks read ahead: they stop first and begin again after.
      signs.reset();
      b->Witness->Group->BuildGroup(&b->Id);
      CountBlock(c, *b->Witness->Group);
      c.wc.CompensateWitnessGroupByGroupHeight(h.GroupHeight);
      signs.emplace(c, bhvo.Txs, ids);
    }
  }
  // Looked up again because the schedule may have grown above, and because the first group skips
  // that part.
  auto [w, beyond] = FindWitnessForBlockOnly(c.wc, bhvo);
  if (!w) {
    LogError("not font witness");
    return cfg::ERROR_not_font_witness;
  }
  if (auto err = CheckBlockTimeInSlot(c, h, *w)) return err;
  if (auto err = strictAddBlock(c, bhvo)) {
    LogError("Not strict import block");
    return err;
  }
  if (w->WitnessBigGroup) {
    // The quorum is reckoned from these keys alone, so entries without an address do not raise it.
    // 21 keys need 14 co-signatures besides the producer.
    std::vector<WitnessKey> keys;
    for (auto& e : w->WitnessBigGroup->Witnesses) {
      if (e->Addr) keys.push_back({*e->Addr, e->Puk});
    }
    if (!h.CheckExtSign(keys)) {
      LogWarn("AddBlock verification failed, block is illegal group:%d block:%d", h.GroupHeight,
              h.Height);
      return cfg::ERROR_sign_fail;
    }
  }
  Error placed = SetWitnessBlock(c, bhvo, signs ? &*signs : nullptr);
  // Ends the tasks before the counting below writes what they read.
  signs.reset();
  if (placed) {
    // Passed on unchanged, so that a caller can tell a bad transaction from other placement
    // failures, which all become ErrSetWitnessBlock.
    if (platform::error::Is(placed, ERROR_import_block_illegal_tx)) return placed;
    if (auto* l = quellnet::engine::Log()) l->Debug("Setting witness block failed");
    return ErrSetWitnessBlock;
  }
  uint64_t highest = c.chain.HighestBlock.load();
  // The highest height only rises; a block on a lower branch leaves it alone. A failed save does
  // not undo the import.
  if (highest < h.Height) {
    c.chain.HighestBlock.store(h.Height);
    if (c.env.LevelDB) (void)db::SaveHighstBlock(*c.env.LevelDB, h.Height);
    c.chain.SetTemp(std::make_shared<BlockHeadVO>(bhvo));
  }

  cleanFork(c);
  // The first group needs no confirmation by later blocks: it is built at once, and the schedule
  // moves on to the next group.
  if (h.GroupHeight == 1) {
    if (c.wc.WitnessGroup) {
      c.wc.WitnessGroup->BuildGroup(nullptr);
      c.wc.BuildWitnessGroup(false, false);
      if (c.wc.WitnessGroup->NextGroup)
        c.wc.SetWitnessGroup(c.wc.Ref(c.wc.WitnessGroup->NextGroup));
      c.wc.BuildWitnessGroup(false, true);
    }
  } else {
    bool confirmed = false;
    std::shared_ptr<Group> g;
    if (w->Group && w->Block) {
      std::tie(confirmed, g) = w->Group->CheckBlockGroup(&w->Block->Id);
    }
    // Finds the slot of the block that the chain's first block builds on, which leads to the group
    // to be counted.
    auto witnessBefore = [&](const std::shared_ptr<Group>& chain) -> Witness* {
      if (!chain || chain->Blocks.empty()) return nullptr;
      return FindPreWitnessForBlock(c.wc, chain->Blocks.front()->PreBlockID);
    };
    // A chain that is not yet confirmed counts only the group before it. A confirmed one also
    // counts its own blocks up to the last but one, builds the earlier group before counting it,
    // and makes w's group the schedule's current one.
    if (!confirmed && g) {
      if (Witness* p2 = witnessBefore(g); p2 && p2->Group) CountBlock(c, *p2->Group);
    } else if (confirmed && g) {
      CountBlockCustom(c, *w->Group, *g);
      if (Witness* p2 = witnessBefore(g); p2 && p2->Group && p2->Block) {
        p2->Group->BuildGroup(&p2->Block->Id);
        CountBlock(c, *p2->Group);
      }
      c.wc.SetWitnessGroup(c.wc.Ref(w->Group));
      c.wc.BuildWitnessGroup(false, true);
    }
    // Runs after the counting, because it starts from the chain's current block.
    CountBlackListNumber(c);
    ResetDepositFreeGasCount(c);
    if (c.env.Settings && c.env.Settings->DisableSnapshot.load()) {
      if (c.env.LevelDB) {
        (void)c.env.LevelDB->StoreSnap({});
        c.env.LevelDB->ResetSnap();
      }
    } else if ((confirmed || g) && c.saveSnapshot && SnapshotExtraCondition(c)) {
      // A failed snapshot is only logged, since the block is already placed and counting is done.
      if (auto err = c.saveSnapshot(c.chain.GetCurrentBlock())) {
        LogWarn(">>>>>> Snapshot[保存] 未保存快照 %s,高度 %d", err.Text(),
                c.chain.GetCurrentBlock());
      }
    }
  }
  (void)c.wc.BuildMiningTime();
  // Stands after the last use of w and g.
  GCWitness(c.wc);
  auto took = c.clock.Now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  if (took > std::chrono::seconds(1)) LogInfo("Import block Time spent too long %dms", ms);
  c.state.SaveBlockTime.Record(h.Height, std::to_string(ms) + "ms");
  return Error();
}

}  // namespace

// For callers that do not hold the work-mode lock; it is kept for the whole import.
Error AddBlockOther(ChainCore& c, BlockHeadVORef bhvo) {
  if (!bhvo) return ERROR_fork_import_block;
  std::unique_lock lock(c.state.workModeLockStatic.lock);
  return importBlock(c, *bhvo);
}

Error AddBlockSelf(ChainCore& c, BlockHeadVORef bhvo) {
  // The caller must already hold the lock. It is released here on every return, even for a null
  // block, so the caller must not unlock it again.
  std::unique_lock lock(c.state.workModeLockStatic.lock, std::adopt_lock);
  if (!bhvo) return ERROR_fork_import_block;
  return importBlock(c, *bhvo);
}

// With a slot at 1000 and a block time of 10, 990 passes and 989 is refused. The first group is
// exempt.
Error CheckBlockTimeInSlot(ChainCore& c, const BlockHead& h, const Witness& slot) {
  if (h.GroupHeight == 1) return Error();
  // Slot times are whole seconds near the clock's: the difference cannot overflow.
  if (h.Time < slot.CreateBlockTime - c.wc.BlockTimeSeconds()) {
    LogWarn("block time before its slot %d %d", h.Time, slot.CreateBlockTime);
    return ErrBlockTimeBeforeSlot;
  }
  return Error();
}

// Within a group, blocks must follow slot order. A block for slot 2 may build on slot 1, but not
// on its own slot or a later one; the scan therefore starts at its own slot.
Error strictAddBlock(ChainCore& c, const BlockHeadVO& bhvo) {
  if (bhvo.BH->Height == 1) return Error();
  auto [w, beyond] = FindWitnessForBlockOnly(c.wc, bhvo);
  if (!w || !w->Group) return cfg::ERROR_not_font_witness;
  bool reached = false;
  for (auto& s : w->Group->Witness) {
    if (s.get() == w) reached = true;
    if (reached && s->Block && s->Block->Id == bhvo.BH->Previousblockhash) {
      return ERROR_not_strict_import_block;
    }
  }
  return Error();
}

// Runs the same checks for callers that have no id list; own lives until the call is done.
Error checkTxOfImportBlock(ChainCore& c, const BlockHeadVO& bhvo) {
  std::vector<std::string> own;
  return CheckTxsAgainst(c, bhvo, TxIdsOf(bhvo, own));
}

namespace {

Error CheckTxsAgainst(ChainCore& c, const BlockHeadVO& bhvo, std::span<const std::string> ids) {
  // The head's count and root are those of its ids, so that what it says of its transactions
  // is what they are.
  if (bhvo.BH->NTx != bhvo.BH->Tx.size()) return ErrBlockNTx;
  // Count and root cover the head's full list, excluded ids included; the comparison with the
  // transactions uses the reduced ids.
  if (bhvo.BH->MerkleRoot != utils::BuildMerkleRoot(bhvo.BH->Tx)) return ErrBlockMerkleRoot;
  // The transactions are those the head names, each the one its bytes give.
  if (ids.size() != bhvo.Txs.size()) return ErrBlockTxCount;
  for (size_t i = 0; i < ids.size(); ++i) {
    TxItr& tx = *bhvo.Txs[i];
    // Moved aside and back: the rebuild needs an empty id, and a copy of each costs two
    // allocations a full block has ten thousand of.
    std::string given = std::move(tx.GetHash());
    tx.GetHash().clear();
    tx.BuildHash();
    bool same = tx.GetHash() == given;
    // Put back before the comparison, so a refused transaction keeps the id it came with.
    tx.GetHash() = std::move(given);
    if (!same || tx.GetHash() != ids[i]) return ErrBlockTxIdMismatch;
  }
  // The funds of every kind are checked with the placement's checks, after the uncounted blocks.
  std::vector<TxSwap*> steps;
  for (auto& tx : bhvo.Txs) {
    if (auto* s = dynamic_cast<TxSwap*>(tx.get())) steps.push_back(s);
  }
  // Without swaps there is nothing left to check; otherwise the steps go to one call together, in
  // block order.
  if (steps.empty()) return Error();
  return CheckSwapReceiverSteps(c.env, c.state, bhvo.BH->Height, steps);
}

}  // namespace

// Clears abandoned branches behind the current block. A confirmed group whose first block does not
// follow an earlier confirmed group starts a branch. If A and C both start from the current block
// and B follows A, there are two starts, so A and B lose their blocks and C, the last, stays.
void cleanFork(ChainCore& c) {
  std::string hash = c.chain.GetCurrentBlockHash();
  if (hash.empty()) return;
  Witness* w = FindPreWitnessForBlock(c.wc, hash);
  if (!w || !w->Group) return;
  std::vector<WitnessSmallGroup*> groups;
  size_t starts = 0;
  // Starts after the current block's group, so counted blocks are not touched.
  for (WitnessSmallGroup* g = w->Group->NextGroup; g; g = g->NextGroup) {
    if (!g->CheckBlockGroup(nullptr).first) continue;
    bool follows = false;
    auto [ok, chain] = g->CheckBlockGroup(nullptr);
    if (ok && chain && !chain->Blocks.empty()) {
      const std::string& pre = chain->Blocks.front()->PreBlockID;
      for (WitnessSmallGroup* e : groups) {
        if (e->CheckBlockGroup(&pre).first) follows = true;
      }
    }
    if (!follows) ++starts;
    groups.push_back(g);
  }
  // A single start is one unbroken line, and nothing is removed.
  if (starts < 2) return;
  for (size_t i = 0; i + 1 < groups.size(); ++i) {
    // The chains of the group name its blocks; they go first.
    groups[i]->CleanRelationship();
    for (auto& s : groups[i]->Witness) s->Block.reset();
  }
}

// Judges the witnesses of counted groups, walking back from the current block. CheckIsMining marks
// a judged group and ends the next walk there, so no witness is judged twice for the same slot.
void CountBlackListNumber(ChainCore& c) {
  std::string hash = c.chain.GetCurrentBlockHash();
  if (hash.empty() || !c.chain.WitnessBackup) return;
  Witness* w = FindPreWitnessForBlock(c.wc, hash);
  if (!w || !w->Group) return;
  for (WitnessSmallGroup* g = w->Group; g; g = g->PreGroup.get()) {
    if (g->Witness.empty()) return;
    if (g->Witness.front()->CheckIsMining) return;
    // A group without a chosen chain, or not counted yet, is passed over and stays unmarked.
    if (!g->BlockGroup || !g->IsCount.load()) continue;
    for (auto& s : g->Witness) {
      s->CheckIsMining = true;
      bool in = false;
      if (s->Block) {
        // Having produced a block is not enough: one that is outside the chosen chain counts as
        // missed.
        for (Block* b : g->BlockGroup->Blocks) in = in || b == s->Block.get();
      }
      if (!s->Addr) continue;
      if (in) {
        SubBlackList(*c.chain.WitnessBackup, *s->Addr);
      } else {
        AddBlackList(*c.chain.WitnessBackup, *s->Addr);
      }
    }
  }
}

// While the node is still syncing, snapshots need a distance of at least ten minimum intervals. In
// either case the group before the current one must be full: 3 blocks from 3 witnesses allow a
// snapshot, 2 do not.
bool SnapshotExtraCondition(ChainCore& c) {
  if (!c.chain.SyncBlockFinish.load()) {
    uint64_t last = c.snapshotHeight ? c.snapshotHeight() : 0;
    if (c.chain.GetCurrentBlock() - last < 10 * cfg::SnapshotMinInterval) return false;
  }
  WitnessSmallGroup* g = c.wc.WitnessGroup.get();
  if (!g || !g->PreGroup) return false;
  auto* p = g->PreGroup.get();
  return p->BlockGroup && p->BlockGroup->Blocks.size() == p->Witness.size();
}

}  // namespace wuzo_chain::mining
