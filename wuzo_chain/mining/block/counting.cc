/*
 * Applies placed blocks to the balances, the candidate set and the pool, in chain order and under
 * countBlockLock. CountBlock and CountBlockCustom choose the blocks and pass them to CountOne,
 * which skips those already counted and sets countHalted once the balance count fails, after which
 * no further block is counted. The other functions reset the free gas limits, commit snapshot
 * prefixes, and find the last placed block, from which HashRandom derives its value.
 */
#include "wuzo_chain/mining/block/counting.h"

#include <mutex>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"

namespace wuzo_chain::mining {

namespace {

namespace cfg = wuzo_chain::config;

// False when the block could not be counted; the chain then counts nothing more.
bool CountOne(ChainCore& c, Block& b) {
  if (b.isCount.load() || b.Height == 1) return true;
  if (c.state.countHalted.load()) return false;
  auto loaded = BlockLoadTxs(c.env, c.state, b);
  if (!loaded) return true;
  BlockHeadVO bhvo;
  bhvo.BH = loaded->first;
  bhvo.Txs = std::move(loaded->second);
  ApplyExclusions(b.Height, bhvo.Txs);
  // The replay at start follows the stored next hashes, so the link from the previous block to
  // this one is recorded here.
  if (b.PreBlock) (void)FlashNextblockhash(c.env, c.state, *b.PreBlock);
  if (Error err = CountBalanceForBlock(c.count, bhvo)) {
    // Counted in part in memory and not at all in the stores: counting on would diverge from
    // every node that counted it whole.
    c.state.countHalted.store(true);
    if (auto* l = quellnet::engine::Log()) {
      l->Error("count block height:%d failed, counting stops: %s", b.Height, err.Text());
    }
    return false;
  }
  // Reached only after the balances were counted, so a failed block leaves the candidates, the
  // pool and the current height as they were.
  if (c.chain.WitnessBackup) c.chain.WitnessBackup->CountWitness(c.env, bhvo.Txs);
  auto pool = c.chain.TransactionManager;
  if (pool) pool->DelTx(bhvo.Txs);
  c.chain.SetCurrentBlock(b.Height, b.Id);
  if (pool) pool->CleanIxOvertime(b.Height);
  b.isCount.store(true);
  return true;
}

}  // namespace

void ApplyExclusions(uint64_t height, std::vector<TxRef>& txs) {
  for (const auto& e : cfg::Exclude_Tx) {
    if (e.Height != height) continue;
    for (auto it = txs.begin(); it != txs.end(); ++it) {
      if ((*it)->GetHash() == e.TxByte) {
        // The erase invalidates the iterator, so the search ends here; one entry removes at most
        // one transaction.
        txs.erase(it);
        break;
      }
    }
  }
}

void CountBlock(ChainCore& c, WitnessSmallGroup& g) {
  std::unique_lock lock(c.state.countBlockLock);
  if (!g.BlockGroup || g.IsCount.load()) return;
  for (Block* b : g.BlockGroup->Blocks) {
    if (!CountOne(c, *b)) return;
  }
  // Set only after the whole loop ran, so a group that was broken off is not marked as counted.
  g.IsCount.store(true);
}

void CountBlockCustom(ChainCore& c, WitnessSmallGroup& g, Group& chain) {
  std::unique_lock lock(c.state.countBlockLock);
  size_t n = chain.Blocks.size();
  // More than half the witnesses plus one must have built. With 5 witnesses the limit is 5 / 2 + 1
  // = 3: three blocks count nothing, four count the first three.
  if (n <= g.Witness.size() / 2 + 1) return;
  // The newest block is left for a later call.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (!CountOne(c, *chain.Blocks[i])) return;
  }
}

void ResetDepositFreeGasCount(ChainCore& c) {
  // Height 0 passes too, since its remainder is 0.
  if (c.chain.GetCurrentBlock() % cfg::ResetFreeGasLimitCountInterval != 0) return;
  if (!c.chain.Balance) return;
  c.chain.Balance->freeGasAddrSet.Range(
      [](const std::string&, const std::shared_ptr<DepositFreeGasItem>& item) {
        if (item) item->LimitCount.store(cfg::DepositFreeGasLimitCount);
        return true;
      });
}

void FixChainForkForSnapshot(ChainCore& c, uint64_t) {
  if (!c.env.LevelDB) return;
  std::string prefixes[] = {std::string(cfg::DBKEY_snapshot_height),
                            std::string(cfg::DBKEY_BlockHead), std::string(cfg::DBKEY_Block_tx)};
  (void)c.env.LevelDB->CommitPrekSnap(prefixes);
}

// Goes to the newest group first, then back past groups without blocks. Both pointers are null
// when no block is found.
std::pair<Witness*, Block*> GetLastBlock(WitnessChain& wc) {
  WitnessSmallGroup* g = wc.WitnessGroup.get();
  if (!g) return {nullptr, nullptr};
  while (g->NextGroup) g = g->NextGroup;
  while (g && !g->BlockGroup) g = g->PreGroup.get();
  if (!g || g->BlockGroup->Blocks.empty()) return {nullptr, nullptr};
  Block* b = g->BlockGroup->Blocks.back();
  return {b->Witness, b};
}

std::string HashRandom(ChainCore& c) {
  auto* log = quellnet::engine::Log();
  auto [w, last] = GetLastBlock(c.wc);
  std::string ids;
  uint64_t from = 0, to = 0;
  if (last) {
    if (log) log->Info("lastblock:%d", last->Height);
    // A value listed for the last block takes the place of the computed one.
    if (auto r = c.state.RandomMap.Load(last->Id)) return *r;
    from = to = last->Height;
    Block* b = last;
    // Joins up to 100 ids, newest first. From height 250 without gaps, these are blocks 250 down
    // to 151; a shorter chain gives fewer.
    for (int i = 0; b && i < 100; ++i, b = b->PreBlock) {
      ids += b->Id;
      to = b->Height;
    }
  }
  std::string out = utils::Hash_SHA3_256(ids);
  if (log) log->Info("DebugH HashRandom: %d-%d %s", from, to, utils::Hex(out));
  return out;
}

}  // namespace wuzo_chain::mining
