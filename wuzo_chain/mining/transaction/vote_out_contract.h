#pragma once

// The withdrawal of a vote through the reward system contract instead of a vote-out
// transaction: the contract call is built, announced to the overlay and queued in the pool.

#include <cstdint>
#include <string_view>

#include "utils/spawn_task.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::cvm {
class CvmNode;
}

namespace wuzo_chain::mining {

// "vote type must be 1, 2 or 3": no call of the contract withdraws any other vote.
extern const Error ErrVoteOutContractType;
// "reward contract not set": without its address the call would create a new contract.
extern const Error ErrRewardContractNotSet;

// Withdraws the voter's vote of voteType (1 community, 2 a light node's vote of amount, 3 light
// node) by a call of the reward contract that cvm names, built under the voter's creation lock
// of state and paid with gas at gasPrice. The announcement runs on start; the pool's verdict is
// not examined. Errors of the build are returned, with nothing announced or queued.
Error VoteOutContract(const TxBuilder& b, NodeState& state, cvm::CvmNode& cvm,
                      const utils::TaskStarter& start, uint16_t voteType, const AddressCoin& voter,
                      uint64_t amount, uint64_t gas, std::string_view pwd, uint64_t gasPrice);

}  // namespace wuzo_chain::mining
