#pragma once

// The reward accounting of a counted block: the reward transaction's outputs fill the witness
// and role-name pools, which are paid out at the first reward block a full interval after the
// last payout, each witness passing a share of its pool to the communities that back it; a
// community's pool is paid, shared with its light nodes, when a vote transaction names it. Every
// payout is credited to balances and recorded as a reward event of the transaction that caused
// it. Also the witness outputs of a round's reward transaction and the community markers.
//
// Every visit of a pool or of a share list runs in ascending order of the address bytes, so that
// two nodes counting the same block write the same events.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/state/sync_map.h"

namespace wuzo_chain::mining {

class BalanceManager;

// Block hash bytes → the labelled outputs of that block's reward transaction: each carries in
// AddrStr the role-reward name it pays or "witness".
class WitAndRoleRewardSet : public SyncMap<std::string, std::vector<Vout>> {};

// One reward entry. A pool entry (isPool) is written into the reward event but never credited.
struct AddrReward {
  AddressCoin Address;
  BigInt Value;
  int32_t Type = 0;  // 1 witness, 2 community, 3 light node, 4 role name or untagged output
  bool isPool = false;
};

// Address bytes → amount, in ascending byte order.
using RewardShares = std::map<std::string, BigInt>;

// The per-block entry: nothing at height 1; the witness pools, then the community pools. The
// labelled reward outputs are the node state's (none without one).
void distributeReward(CountEnv& c, const BlockHeadVO& bhvo);
void distributeWitnessReward(CountEnv& c, const BlockHeadVO& bhvo);
void distributeCommunityAndLightReward(CountEnv& c, const BlockHeadVO& bhvo);

// (the witness's own reward, the community shares) of a witness pool. The shares never add up
// to more than the part the witness passes on.
std::pair<BigInt, RewardShares> CalculateWitnessRewardAndCommunityRewardPools(
    BalanceManager& bm, std::string_view witAddr, const BigInt& witRewardPool);
// (the community's own reward, the light-node shares) of a community pool.
std::pair<BigInt, RewardShares> CalculateCommunityRewardAndLightReward(
    BalanceManager& bm, std::string_view communityAddr);

// Add a reward to one pool entry, creating it when absent.
void saveCurrentWitnessRewardPool(BalanceManager& bm, std::string_view key, const BigInt& reward);
void saveCurrentNameNetRewardPool(BalanceManager& bm, std::string_view key, const BigInt& reward);
void saveCurrentCommunityRewardPool(BalanceManager& bm, std::string_view key, const BigInt& reward);

// Credits the entries that are not pools, on at most CPUNUM tasks: each address's running
// total, then its balance (or its frozen amounts, with the staged release on) at the height
// being counted.
void SaveRewardToAddr(CountEnv& c, const std::vector<AddrReward>& rewards);

// Stores the reward event of txid (replacing an earlier one); nothing for an empty list.
void AddCustomRewardTxEvent(const TxEnv& env, std::string_view txid,
                            const std::vector<AddrReward>& rewards);

// The witness outputs of a round's reward R with vote total V: an equal part for every witness,
// the rest by vote for those in witVotes; the first witness takes what the divisions leave.
// Outputs are merged per address. No witness gives no output.
std::vector<Vout> CalculateWitnessRewards(uint64_t allReward, uint64_t allVote,
                                          const std::vector<AddressCoin>& witnesses,
                                          const std::map<std::string, uint64_t>& witVotes);

// A witness's share of the vote part in units of 10^-8, each of the count witnesses credited
// with one deposit's worth of votes; 0 when there is nothing to divide by.
BigInt calcWitnessVoteRatio(const BigInt& vote, const BigInt& totalVote, const BigInt& count);

// The community markers and frozen vote rewards of a counted block.
void countCommunityVoteReward(const TxEnv& env, const BlockHeadVO& bhvo);

}  // namespace wuzo_chain::mining
