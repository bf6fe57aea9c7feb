/*
 * Keeps a queued swap out of the swap pool once the chain has passed its lock height: at height
 * 10, a lock height of 9 is dropped and 10 goes on.
 */
#include "wuzo_chain/mining/transaction/transaction_check_queue_swap.h"

#include "quellnet/engine/log.h"

namespace wuzo_chain::mining {

void checkMulticastSwapTransaction(const TxEnv& env, const TxRef& swap) {
  if (!env.Chain) return;
  uint64_t height = env.Chain->CurrentBlock();
  if (height != 0 && swap->GetLockHeight() < height) {
    if (auto* l = quellnet::engine::Log()) l->Error("Failed to verify transaction lock height");
    return;
  }
  (void)env.Chain->GetTransactionSwapManager().AddTx(swap, services::Swap_Step_Promoter);
}

}  // namespace wuzo_chain::mining
