/*
 * Imports the stored chain again, one block after another. LoadBlockChain starts at the newest
 * placed block of the schedule and passes each next hash to deepCycleLoadBlock, which reads the
 * block, imports it through AddBlockOther and returns it with the next hash the store holds
 * afterwards. For a hash named in BlockHashsMap, testLoadBlock first imports the blocks listed for
 * it. The schedule must already hold a block when the replay begins. Separate lookups report this
 * node's witness status and the role of an address.
 */
#include "wuzo_chain/mining/block/block_store_load.h"

#include <malloc.h>

#include <fstream>
#include <sstream>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/election.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/transaction/transaction_check.h"

namespace wuzo_chain::mining {

namespace {

namespace cfg = wuzo_chain::config;

// More than 90 % of the system's memory in use.
bool MemoryTight() {
  std::ifstream in("/proc/meminfo");
  // Without a readable meminfo the memory counts as not tight, so the replay never waits for it.
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  auto m = ParseMeminfo(ss.str());
  // The min keeps the difference from going below zero. With a total of 1000, 901 in use is tight
  // and 900 is not.
  return m && m->Total - std::min(m->Available, m->Total) > m->Total / 10 * 9;
}

}  // namespace

Error LoadBlockChain(ChainCore& c) {
  LogInfo("Start loading blocks in database");
  if (c.env.LevelDB) {
    uint64_t h = db::GetHighstBlock(*c.env.LevelDB);
    // The stored highest height is taken over only once a long chain is registered.
    if (c.state.forks.GetLongChain()) {
      c.chain.HighestBlock.store(h);
      (void)db::SaveHighstBlock(*c.env.LevelDB, h);
    }
  }
  auto [w, last] = GetLastBlock(c.wc);
  if (!last) return cfg::ERROR_db_not_exist;
  auto bhvo = loadBlockForDB(c.env, c.state, last->Id);
  if (!bhvo) return bhvo.error();
  const BlockHead& head = *(*bhvo)->BH;
  LogInfo("Starting loading blocks from database, %d,%d,%s", head.Height, head.GroupHeight,
          utils::Hex(head.Hash));
  std::string cutHash = c.env.Settings ? c.env.Settings->CutBlockHash() : std::string();
  uint64_t cutHeight = 0;
  if (c.env.Settings) {
    std::string t = c.env.Settings->CutBlockHeight();
    if (!t.empty()) cutHeight = std::strtoull(t.c_str(), nullptr, 10);
  }
  std::string next = head.Nextblockhash;
  BlockHeadVORef prev;
  while (!next.empty()) {
    // One pause per block at most: the replay goes on after it even if memory is still tight.
    if (MemoryTight()) {
      malloc_trim(0);
      c.clock.Sleep(std::chrono::seconds(1));
    }
    // Ends the replay just below the cut. With cutHeight 100, it stops after block 99 if that
    // block's next hash is cutHash, so the cut block is not imported.
    if (prev && prev->BH->Height + 1 == cutHeight && prev->BH->Nextblockhash == cutHash) break;
    // The height of the block before is the lower bound, so the replayed heights must rise and a
    // ring of next hashes cannot keep the loop running.
    prev = deepCycleLoadBlock(c, next, prev ? prev->BH->Height : head.Height);
    if (!prev || prev->BH->Nextblockhash.empty()) break;
    next = prev->BH->Nextblockhash;
  }
  LogInfo("end loading blocks in database");
  return Error();
}

BlockHeadVORef deepCycleLoadBlock(ChainCore& c, const std::string& hash, uint64_t above) {
  std::string h = hash;
  // When a listed block was imported and names a next block, the replay jumps to that next block;
  // otherwise the given hash is loaded as usual.
  if (auto it = cfg::BlockHashsMap.find(utils::Hex(h)); it != cfg::BlockHashsMap.end()) {
    if (auto b = testLoadBlock(c, it->second); b && !b->BH->Nextblockhash.empty()) {
      h = b->BH->Nextblockhash;
    }
  }
  auto bhvo = loadBlockForDB(c.env, c.state, h);
  if (!bhvo) {
    LogInfo("load block for db error:%s", bhvo.error().Text());
    return nullptr;
  }
  // A damaged next hash that points back would replay the same blocks for ever.
  if (above != 0 && (*bhvo)->BH->Height <= above) {
    LogError("replay stopped: block %s at height %d follows height %d", utils::Hex(h),
             (*bhvo)->BH->Height, above);
    return nullptr;
  }
  if (auto err = AddBlockOther(c, *bhvo)) {
    // A block that was imported before is no obstacle: its next hash still leads on.
    if (err.Text() != ERROR_repeat_import_block.Text()) {
      LogInfo("add block error:%s", err.Text());
      return nullptr;
    }
  }
  // Counting may have recorded its next hash meanwhile.
  auto stored = LoadBlockHeadByHash(*c.env.LevelDB, h);
  if (stored && *stored) (*bhvo)->BH->Nextblockhash = (*stored)->Nextblockhash;
  if ((*bhvo)->BH->Nextblockhash.empty()) {
    LogInfo("load block next blockhash nil");
    return nullptr;
  }
  return *bhvo;
}

// A block that cannot be had or imported is passed over and the later hashes are still tried. Null
// when none was imported.
BlockHeadVORef testLoadBlock(ChainCore& c, const std::vector<std::string>& hashes,
                             const NeighbourFetch& fetch) {
  LogInfo("start testLoadBlock---------------------------");
  BlockHeadVORef out;
  for (const auto& h : hashes) {
    auto bhvo = loadBlockForDB(c.env, c.state, h);
    if (!bhvo) {
      if (auto* l = quellnet::engine::Log()) {
        l->Warn("find next block from db error:%s", bhvo.error().Text());
      }
      BlockHeadVORef fetched = fetch ? fetch(h) : nullptr;
      if (!fetched) continue;
      bhvo = fetched;
    }
    if (!AddBlockOther(c, *bhvo) && (*bhvo)->BH) out = *bhvo;
  }
  LogInfo("end testLoadBlock---------------------------");
  return out;
}

WitnessStatus GetWitnessStatus(ChainCore& c) {
  WitnessStatus s;
  auto* ks = c.env.Keystore();
  auto cb = ks ? ks->GetCoinbase() : nullptr;
  // Without a keystore or a coinbase there is no address to look up, and the defaults stand.
  if (!cb) return s;
  s.addr = cb->Addr;
  if (c.chain.WitnessBackup) {
    s.candidate = c.chain.WitnessBackup->FindWitness(s.addr);
    ElectionSettings es;
    s.blacklisted = FindWitnessInBlackList(*c.chain.WitnessBackup, s.addr, es);
  }
  if (c.wc.WitnessGroup && !c.wc.WitnessGroup->Witness.empty()) {
    // Walks from the witness after the group's first one along the links, across groups, until the
    // links end or a witness has no group.
    for (Witness* w = c.wc.WitnessGroup->Witness.front()->NextWitness; w && w->Group;
         w = w->NextWitness) {
      if (w->Addr && *w->Addr == s.addr) {
        s.scheduled = true;
        break;
      }
    }
  }
  if (c.chain.Balance && c.chain.Balance->nodeWitness)
    s.deposit = c.chain.Balance->nodeWitness->Value;
  return s;
}

// The first match wins: a candidate that also holds a light-node deposit gives 1. Without the temp
// store deposits cannot be read, and the answer is 4.
int GetAddrState(ChainCore& c, const AddressCoin& addr) {
  if (c.chain.WitnessBackup && c.chain.WitnessBackup->haveWitness(addr)) return 1;
  if (!c.env.LevelTempDB) return 4;
  if (GetDepositCommunityAddr(*c.env.LevelTempDB, addr)) return 2;
  if (GetDepositLightAddr(*c.env.LevelTempDB, addr)) return 3;
  return 4;
}

}  // namespace wuzo_chain::mining
