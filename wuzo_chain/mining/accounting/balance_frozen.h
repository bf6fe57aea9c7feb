#pragma once

// The release, once per counted block, of what matures at a height: the frozen-by-height set,
// the locks whose height has passed, and the pending revocations.

#include <cstdint>
#include <vector>

#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/transaction/balance_lock.h"

namespace wuzo_chain::mining {

// Credits the set of height to its addresses and lowers their frozen totals (never below 0),
// then clears the set; false only when the set cannot be read. temp is the temporary store.
bool unFrozenHeight(LevelDB& temp, uint64_t height);

// The release of one height. env gives the two stores; locks is the balance manager's
// cacheTxlock.
void Unfrozen(const TxEnv& env, CacheTxLock& locks, uint64_t blockHeight, int64_t blockTime);

// Freezing happens in the block pass; nothing is done here.
inline void Frozen(const std::vector<TxItem>&, TxItr&) {}

}  // namespace wuzo_chain::mining
