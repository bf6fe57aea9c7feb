#pragma once

// The chain's links to the reward system contract: the ids of two of its events, which hosts
// subscribe to, and the witness rates that its setRate calls set in the account state.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::cvm {
class CvmNode;
class VmRun;
}  // namespace wuzo_chain::cvm
namespace wuzo_chain::protos {
class ContractEventInfo;
}

namespace wuzo_chain::mining {

// Topic of the event lists that a counted block's contract runs publish.
inline constexpr std::string_view kEventContractTopic = "event_contract";

// The 32-byte ids of the contract's LogRewardHistory and LogCommunityRewardPool events, each as
// 64 lower-case hexadecimal digits.
struct RewardContractEventIds {
  std::string Event_LogRewardHistory;
  std::string Event_CommunityRewardPool;
};
// Read from the contract's ABI; texts stay empty for an event the ABI lacks.
RewardContractEventIds ComputeRewardContractEventIds();

// For a contract transaction to rewardContract calling setRate: the sender's witness rate
// becomes the call's argument. Other calls, other contracts, call data without a readable
// argument and rates above 100 change nothing.
void countRewardContract(const TxEnv& env, BalanceManager& bm, const AddressCoin& rewardContract,
                         TxItr& tx);

// The contract pass of a counted block: its contract transactions, in block order, in one run
// context that persists their results; the records of every created contract, the stored count
// of contracts, and the event blooms of each transaction and of the block. Failures are logged
// and the next transaction runs. cvm is the node's contract machine.
void CountContract(CountEnv& c, cvm::CvmNode& cvm, const BlockHeadVO& bhvo);

// Runs one contract transaction in the block's run context, raising created by one for a
// contract created, and gives the events of its own run.
std::vector<protos::ContractEventInfo> countContractOneV1(CountEnv& c, cvm::VmRun& runner,
                                                          TxItr& tx, const BlockHeadVO& bhvo,
                                                          std::atomic<int64_t>& created);

// Adds the addresses of add to the contracts each block's run context loads in advance, then
// removes those of remove; gives every address now in the set, in ascending byte order.
std::vector<AddressCoin> SetCacheContract(BalanceManager& bm, const std::vector<AddressCoin>& add,
                                          const std::vector<AddressCoin>& remove);

}  // namespace wuzo_chain::mining
