#pragma once

// Blocks in the main store: reading a head and a transaction (through the node's caches where
// the cache setting allows), and the state of a transaction.

#include <cstdint>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/block_head.h"
#include "wuzo_chain/mining/node_state.h"

namespace wuzo_chain::mining {

// ERROR_db_not_exist when no head is stored under the hash.
Result<BlockHeadRef> LoadBlockHeadByHash(const db::leveldb::LevelDB& main, std::string_view hash);

// From the transaction cache when the setting allows and it holds the id, otherwise decoded
// from the main store by the class its id begins with (not added to the cache here).
// ERROR_db_not_exist when nothing is stored, or the id is too short to name a class.
Result<TxRef> LoadTxBase(const TxEnv& env, NodeState& state, std::string_view id);

enum TxState : int {
  kTxPendingOrMissing = 1,
  kTxInBlock = 2,
  kTxExpired = 3,  // its lock height passed without a block holding it
};

struct FoundTx {
  TxRef tx;
  int state = kTxPendingOrMissing;
  std::string blockHash;
};

FoundTx FindTx(const TxEnv& env, NodeState& state, std::string_view id);

}  // namespace wuzo_chain::mining
