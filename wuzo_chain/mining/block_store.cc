/*
 * Reads heads and transactions stored under a prefix followed by their hash or id. An absent
 * record and an empty one both become ERROR_db_not_exist, while read and parse errors pass through
 * unchanged. FindTx builds on LoadTxBase, then asks the temp store for a containing block, and
 * only without one compares heights.
 */
#include "wuzo_chain/mining/block_store.h"

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/chain.h"

namespace wuzo_chain::mining {

namespace {

std::string Key(std::string_view prefix, std::string_view rest) {
  std::string k(prefix);
  k += rest;
  return k;
}

}  // namespace

Result<BlockHeadRef> LoadBlockHeadByHash(const db::leveldb::LevelDB& main, std::string_view hash) {
  auto v = main.Get(Key(config::DBKEY_BlockHead, hash));
  if (!v) return platform::error::Fail(v.error());
  if (!*v || (*v)->empty()) return platform::error::Fail(config::ERROR_db_not_exist);
  auto head = ParseBlockHeadProto(&**v);
  if (!head) return platform::error::Fail(head.error());
  return *head;
}

Result<TxRef> LoadTxBase(const TxEnv& env, NodeState& state, std::string_view id) {
  if (id.size() < 8 || !env.LevelDB) return platform::error::Fail(config::ERROR_db_not_exist);
  std::string key = Key(config::DBKEY_Block_tx, id);
  if (env.Settings && env.Settings->EnableCache) {
    if (auto [tx, found] = state.TxCache.FindTxInCache(key); found) return tx;
  }
  auto v = env.LevelDB->Get(key);
  if (!v) return platform::error::Fail(v.error());
  if (!*v || (*v)->empty()) return platform::error::Fail(config::ERROR_db_not_exist);
  // The length check at the top guarantees the eight bytes that the class number is read from.
  auto tx = ParseTxBaseProto(utils::BytesToUint64(id), &**v, env.Registry);
  if (!tx) return platform::error::Fail(tx.error());
  // Parsing can succeed with a null transaction; turning that into an error lets FindTx
  // dereference the result unchecked.
  if (!*tx) return platform::error::Fail(config::ERROR_db_not_exist);
  return *tx;
}

FoundTx FindTx(const TxEnv& env, NodeState& state, std::string_view id) {
  FoundTx out;
  auto tx = LoadTxBase(env, state, id);
  if (!tx) return out;
  out.tx = *tx;
  if (!env.LevelTempDB) return out;
  auto hash = db::GetTxToBlockHash(*env.LevelTempDB, id);
  if (hash && *hash && !(*hash)->empty()) {
    out.state = kTxInBlock;
    out.blockHash = **hash;
    return out;
  }
  auto chain = state.forks.GetLongChain();
  // A failed hash lookup leaves the state at its default, since a containing block can't be ruled
  // out. The comparison is strict: lock height 100 is still pending at block 100 and expired at
  // 101.
  if (hash && chain && out.tx->GetLockHeight() < chain->GetCurrentBlock()) out.state = kTxExpired;
  return out;
}

}  // namespace wuzo_chain::mining
