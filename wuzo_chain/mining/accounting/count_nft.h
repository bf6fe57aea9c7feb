#pragma once

// Two passes of the accounting: who owns each token the block's NFT transactions mint or move,
// and the set of free-gas deposits with their free transactions left.

#include <memory>
#include <vector>

#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"

namespace wuzo_chain::mining {

// The block's NFT transactions one after another, in block order, so two moves of one token
// leave the later owner.
void countNFT(CountEnv& c, BlockHeadVO& bhvo);
void countNFTOne(CountEnv& c, TxItr& tx);
void countDepositFreeGas(CountEnv& c, BlockHeadVO& bhvo);

// Copies of every entry, in no defined order.
std::vector<std::shared_ptr<DepositFreeGasItem>> ListFreeGasAddrSet(BalanceManager& bm);
// The shared entry, or null.
std::shared_ptr<DepositFreeGasItem> GetFreeGasAddrInfo(BalanceManager& bm, const AddressCoin& a);

}  // namespace wuzo_chain::mining
