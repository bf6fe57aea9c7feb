/*
 * Takes one accepted block through a fixed sequence of accounting passes and answers lookups on
 * the state they keep. CountBalanceForBlock opens a batch, countBlock runs the passes, and the
 * batch is committed only when no pass returned an error. The transaction controllers go first,
 * then rewards, votes and balances, and the release of matured amounts and the order book come
 * last. Shared state lives in the BalanceManager behind CountEnv and in the two stores, so moving
 * a pass changes what later ones find there. The getters at the end read that manager and start no
 * pass.
 */
#include "wuzo_chain/mining/accounting/balance.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/balance_frozen.h"
#include "wuzo_chain/mining/accounting/contract_event.h"
#include "wuzo_chain/mining/accounting/count_balances.h"
#include "wuzo_chain/mining/accounting/count_batch.h"
#include "wuzo_chain/mining/accounting/count_deposit_vote.h"
#include "wuzo_chain/mining/accounting/count_nft.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

const Error ErrBalanceNegative = Error::New("balance below zero");

namespace {

void RunOrderBook(CountEnv& c, uint64_t height) {
  if (!c.state || !c.state->oBook) return;
  c.state->oBook->handlePool();
  c.state->oBook->Matching(c.env, height);
}

// Gives the raw-byte key of the deposit maps; a base58 address text used in its place would miss.
std::string Key(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }

// The result shares the DepositInfo held by the map, so its Value can still change after the
// return.
DepositInfoRef Find(const SyncMap<std::string, DepositInfoRef>& m, const AddressCoin& a) {
  auto v = m.Load(Key(a));
  return v ? *v : nullptr;
}

}  // namespace

// The digits are not padded, so keys do not sort by height: the one for 10 comes before the one
// for 9.
std::string BlockHeightKey(uint64_t height) {
  return std::string(cfg::BlockHeight) + std::to_string(height);
}

Error CountBalanceForBlock(CountEnv& c, BlockHeadVO& bhvo) {
  // Must be open before the first pass so that the passes' writes gather in it; the error return
  // leaves without Commit.
  CountBatch batch(c.env);
  // Saved because countBlock raises the counter before a pass can fail: with 41 blocks counted, a
  // refused block 42 moves it to 42 and the store below puts 41 back.
  const uint64_t total = c.balance->countTotal.load();
  if (Error err = countBlock(c, bhvo)) {
    c.balance->countTotal.store(total);
    return err;
  }
  // Comes after countBlock, which fills an empty hash, and before Commit, so the height entry
  // lands together with the block's other writes.
  if (c.env.LevelDB && bhvo.BH) {
    (void)c.env.LevelDB->Set(BlockHeightKey(bhvo.BH->Height), bhvo.BH->Hash);
  }
  batch.Commit();
  return Error();
}

Error countBlock(CountEnv& c, BlockHeadVO& bhvo) {
  // A block without a head counts as success and leaves countTotal alone.
  if (!bhvo.BH) return Error();
  BalanceManager& bm = *c.balance;
  const BlockHead& bh = *bhvo.BH;
  auto* log = quellnet::engine::Log();

  // The raised counter is expected to equal the height: after 41 blocks, block 42 gives 42. A
  // difference is logged and the passes still run.
  uint64_t total = ++bm.countTotal;
  if (bh.Height == total) {
    if (log) {
      log->Info("count block group:%d height:%d total:%d %s", bh.GroupHeight, bh.Height, total,
                utils::Hex(bh.Hash));
    }
  } else if (log) {
    log->Error("count block group:%d height:%d total:%d Unequal", bh.GroupHeight, bh.Height, total);
  }

  (void)SaveTxToBlockHead(c.env, bhvo);

  // Ascending class order: a registry visited in any other order let two nodes apply a cancel
  // and a swap of one order differently.
  const TxCtrlRegistry& reg = c.env.Registry ? *c.env.Registry : txCtrlMap();
  for (const auto& ctrl : reg.Controllers()) {
    if (Error err = ctrl->CountBalance(&bm.otherDeposit, bhvo)) {
      if (log) log->Error("count block height:%d stopped: %s", bh.Height, err.Text());
      return err;
    }
  }

  distributeReward(c, bhvo);
  countDepositAndVote(c, bhvo);
  countCommunityVoteReward(c.env, bhvo);
  CleanCacheTx(c, bhvo);

  // Work the balance pass leaves to tail may be unfinished until tail.Wait() returns, so the
  // passes in between must not depend on it.
  CountTail tail;
  auto start = c.clock.Now();
  Error balances = CountBalancesNew(c, bhvo, &tail);
  std::chrono::duration<double> took = c.clock.Now() - start;
  // The duration is in seconds, so only a pass longer than one second is logged; the result is
  // unaffected.
  if (took.count() > 1.0 && log) log->Info("countBalancesNew time too long");
  if (balances) {
    if (log) log->Error("count block height:%d stopped: %s", bh.Height, balances.Text());
    return balances;
  }

  if (c.cvm) CountContract(c, *c.cvm, bhvo);
  countNFT(c, bhvo);
  CountMultTx(c, bhvo);
  countDepositFreeGas(c, bhvo);
  countTxHistory(c, bhvo);
  // The order book's builders read the replay records.
  tail.Wait();
  // Counting block 42 releases what was held until height 41.
  Unfrozen(c.env, bm.cacheTxlock, bh.Height - 1, bh.Time);
  RunOrderBook(c, bh.Height);
  return Error();
}

// countBlock calls this before the balance pass, so by then the block's own transactions are off
// the lock list.
void CleanCacheTx(CountEnv& c, BlockHeadVO& bhvo) {
  if (!bhvo.BH || bhvo.BH->Height == 1) return;
  for (const TxRef& tx : bhvo.Txs) {
    if (!tx || tx->Class() == cfg::Wallet_tx_type_mining) continue;
    c.balance->cacheTxlock.DelLockTx(c.env, *tx);
  }
}

Error SaveTxToBlockHead(const TxEnv& env, BlockHeadVO& bhvo) {
  if (!bhvo.BH) return Error();
  // Done before the store check because CountBalanceForBlock also writes this hash, even when
  // there is no temporary store.
  if (bhvo.BH->Hash.empty()) bhvo.BH->BuildBlockHash();
  if (!env.LevelTempDB) return Error();
  // One write for the block; like a write per transaction it stops at the first refused one.
  std::vector<db::leveldb::KVPair> pairs;
  pairs.reserve(bhvo.Txs.size());
  for (const TxRef& tx : bhvo.Txs) {
    if (!tx) continue;
    // The hash has to be built first, since it forms the tail of the key.
    tx->BuildHash();
    const std::string& hash = tx->GetHash();
    std::string key;
    key.reserve(cfg::DBKEY_tx_blockhash.size() + hash.size());
    key.append(cfg::DBKEY_tx_blockhash).append(hash);
    pairs.push_back({std::move(key), bhvo.BH->Hash});
  }
  return env.LevelTempDB->MSet(pairs);
}

std::vector<Vout> LinearRelease180Day(const TxEnv& env, const AddressCoin& addr, uint64_t total,
                                      uint64_t height) {
  std::vector<Vout> out;
  auto vout = [&](uint64_t value, uint64_t frozen) {
    Vout v;
    v.Value = value;
    v.Address = addr;
    v.FrozenHeight = frozen;
    out.push_back(std::move(v));
  };
  // Missing settings count as the staged release being off: the whole total goes into one output
  // with frozen height 0.
  if (!env.Settings || !env.Settings->Enable180DayLock.load()) {
    vout(total, 0);
    return out;
  }
  constexpr uint64_t kParts = 18;
  // Blocks in ten days: a block time of 10 seconds gives 86400. The block time must be at least
  // one second, or the divisor becomes zero.
  const uint64_t step = 864000 / static_cast<uint64_t>(cfg::Mining_block_time / cfg::kSecond);
  uint64_t first = total / 4;
  vout(first, 0);
  // For a total of 100, first is 25 and part is 75 / 18 = 4; seventeen parts make 68 and the last
  // takes 7, so the outputs add up to 100. A total of 3 still yields 19 outputs, all zero but the
  // last.
  uint64_t part = (total - first) / kParts;
  for (uint64_t i = 1; i <= kParts; i++) {
    uint64_t value = i == kParts ? total - first - part * (kParts - 1) : part;
    vout(value, height + i * step);
  }
  return out;
}

event::EventBus* GetEventBus(BalanceManager& bm) { return bm.eventBus; }

TxAveGasView GetTxAveGas(BalanceManager& bm) {
  return TxAveGasView{bm.txAveGas.Index, bm.txAveGas.AllGas};
}

// The reference belongs to this manager and must not be kept across a snapshot restore, which
// replaces it. The same holds for the map readers below.
SyncMap<std::string, platform::bigint::BigInt>& GetWitnessRewardPool(BalanceManager& bm) {
  return bm.witnessRewardPool;
}
SyncMap<std::string, platform::bigint::BigInt>& GetCommunityRewardPool(BalanceManager& bm) {
  return bm.communityRewardPool;
}
SyncMap<std::string, DepositInfoRef>& GetDepositCommunityMap(BalanceManager& bm) {
  return bm.depositCommunity;
}
SyncMap<std::string, std::vector<AddressCoin>>& GetWitnessMapCommunitys(BalanceManager& bm) {
  return bm.witnessMapCommunitys;
}
SyncMap<std::string, std::vector<AddressCoin>>& GetCommunityMapLights(BalanceManager& bm) {
  return bm.communityMapLights;
}

// Keys of blockIndex are lower case, hence the folding. An unknown address gives 0, the same as a
// stored 0.
uint64_t GetBlockIndex(BalanceManager& bm, std::string_view addrText) {
  std::string lower(addrText);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return bm.blockIndex.Load(lower).value_or(0);
}

// The text is not folded here, unlike in GetBlockIndex, and each half falls back to 0 on its own.
std::pair<uint64_t, uint64_t> GetAddBlockNum(BalanceManager& bm, const std::string& addrText) {
  return {bm.addBlockNum.Load(addrText).value_or(0), bm.addBlockReward.Load(addrText).value_or(0)};
}

std::shared_ptr<TxItem> GetDepositIn(BalanceManager& bm) { return bm.nodeWitness; }

DepositInfoRef GetDepositWitness(BalanceManager& bm, const AddressCoin& addr) {
  return Find(bm.depositWitness, addr);
}
DepositInfoRef GetDepositCommunity(BalanceManager& bm, const AddressCoin& addr) {
  return Find(bm.depositCommunity, addr);
}
DepositInfoRef GetDepositLight(BalanceManager& bm, const AddressCoin& addr) {
  return Find(bm.depositLight, addr);
}
DepositInfoRef GetDepositVote(BalanceManager& bm, const AddressCoin& addr) {
  return Find(bm.depositVote, addr);
}

std::vector<DepositInfoRef> GetAllLights(BalanceManager& bm) {
  std::vector<DepositInfoRef> out;
  // Returning true keeps the walk going; the collected references share the live deposits.
  bm.depositLight.Range([&](const std::string&, const DepositInfoRef& d) {
    out.push_back(d);
    return true;
  });
  return out;
}

}  // namespace wuzo_chain::mining
