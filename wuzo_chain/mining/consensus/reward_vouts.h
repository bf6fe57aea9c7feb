#pragma once

// Further forms of a finished round's reward that a host may offer instead of the one block
// production uses: the whole total paid to the reward contract with a call that asks it to
// distribute the amount, the witness part alone, and two fixed-percentage forms. The caller
// counts the round's blocks as block production does and passes the total and the block
// witnesses (one per counted block, newest first).
//
// A share whose divisor is 0 pays nothing, and a remainder correction that would be negative
// (the vote weights need not add up to their divisor) is left out.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// The addresses the reward contract distributes to: the block witnesses, then the candidates
// at positions 0 to 39 of Witnesses followed by WitnessBackup that are not block witnesses.
std::vector<AddressCoin> RewardContractAddrs(const WitnessBigGroup& g,
                                             const std::vector<AddressCoin>& blockWitnesses);

// (the one output of total to the reward contract, the call of its distribute method).
std::pair<Vout, std::vector<uint8_t>> BuildRewardContractVouts(
    const TxEnv& env, const WitnessBigGroup& g, const AddressCoin& rewardContract, uint64_t total,
    const std::vector<AddressCoin>& blockWitnesses);

// The reward transaction of the contract form, signed with the coinbase key at the first lock
// height from height on whose id is not stored; null when the key cannot be had or every one
// of 10000 ids is taken.
std::shared_ptr<Tx_reward> CountRewardToWitnessGroupByContract(
    const TxEnv& env, const WitnessBigGroup& g, const AddressCoin& rewardContract, uint64_t height,
    uint64_t total, const std::vector<AddressCoin>& blockWitnesses);

// The witness outputs of the whole total over the round's reward addresses (the block
// witnesses, then new candidates until there are 40), with no role outputs.
std::vector<Vout> BuildRewardVoutsV2(const WitnessBigGroup& g, uint64_t total, uint64_t voteTotal,
                                     const std::vector<AddressCoin>& blockWitnesses,
                                     const std::map<std::string, uint64_t>& witnessVotes);

// Fixed percentages of total: foundation 6, investor 8, team 14 and store 39 to a random
// address of each registered name, 0.66 % equally over the round's witnesses and first
// backups, the rest by VoteNum over voteTotal. Merged, no output of 0.
std::vector<Vout> BuildRewardVoutsV1(const TxEnv& env, const WitnessBigGroup& g, uint64_t total,
                                     uint64_t voteTotal);

// As BuildRewardVoutsV1, with 29.7 % for the communities behind the round's witnesses by their
// votes, and the role, equal and vote shares released over 180 days from height. Resets the
// Scores of every community vote it reads.
std::vector<Vout> BuildRewardVouts_Bak(const TxEnv& env, const WitnessBigGroup& g, uint64_t total,
                                       uint64_t height);

}  // namespace wuzo_chain::mining
