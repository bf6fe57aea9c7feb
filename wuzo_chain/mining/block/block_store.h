#pragma once

// Blocks in the main store: reading a head and a transaction (through the node's caches where
// the cache setting allows), and the state of a transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/block/node_state.h"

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

struct Block;

// A placed block's head, from the head cache or the store (then cached).
Result<BlockHeadRef> BlockLoad(const TxEnv& env, NodeState& state, const Block& b);
// Its head and transactions in head order, through the transaction cache where allowed.
Result<std::pair<BlockHeadRef, std::vector<TxRef>>> BlockLoadTxs(const TxEnv& env, NodeState& state,
                                                                 const Block& b);
// Records b's next block as the stored head's next hash.
Error FlashNextblockhash(const TxEnv& env, NodeState& state, const Block& b);

// The head and its transactions from the store; the first error.
Result<BlockHeadVORef> loadBlockForDB(const TxEnv& env, NodeState& state, std::string_view hash);
// What was made of one transaction ahead of its save, while the block was still being checked:
// nothing of it is written or shown before the save.
struct SaveAhead {
  std::optional<std::string> record;  // its stored bytes
  std::string key;                    // its store key, when stored was read
  std::optional<bool> stored;         // whether key was present in the main store when read
};

// Which of the bundle's transaction keys the main store holds, read in one pass while checks
// that write none of them are still to come: ahead[i] takes transaction i's key and presence,
// none on a read error (the save reads again then).
void ReadStoredAhead(const TxEnv& env, const BlockHeadVO& bhvo, std::span<SaveAhead> ahead);
// Stores the bundle's transactions whose keys are absent, each with its not-counted marker. With
// a state whose cache is on, the stored ones go into its transaction cache as they are, so that
// the checks of the next block and the counting take them without decoding them again. ahead,
// when as many as the transactions, holds what was made of transaction i already; its strings are
// moved out. A key that is not the transaction's own is read again.
Error SaveBhvoTxs(const TxEnv& env, BlockHeadVO& bhvo, NodeState* cacheIn = nullptr,
                  std::span<SaveAhead> ahead = {});
// Stores the transactions and the head of a placed block and caches the head and the stored
// transactions. The result tells whether the previous head is stored; false also when its key
// cannot be read.
// ahead as for SaveBhvoTxs.
Result<bool> SaveBlockHead(const TxEnv& env, NodeState& state, BlockHeadVO& bhvo,
                           std::span<SaveAhead> ahead = {});

}  // namespace wuzo_chain::mining
