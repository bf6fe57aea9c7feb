#pragma once

// The check of a queued two-step swap before it goes to the swap pool.

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// Drops a swap past its lock height (no height counts while the chain is at 0) and hands the
// others to the swap pool as the promoter's step; its answer is not looked at.
void checkMulticastSwapTransaction(const TxEnv& env, const TxRef& swap);

}  // namespace wuzo_chain::mining
