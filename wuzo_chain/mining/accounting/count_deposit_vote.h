#pragma once

// The deposit-and-vote pass of the accounting: the block's deposits, votes, withdrawals and
// revokes turned into the role maps, the vote tallies (mirrored into the witness candidates), the
// per-address role keys and the revoke records. Coins move in the balance pass, not here.

#include <cstdint>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/mining/accounting/balance.h"

namespace wuzo_chain::mining {

void countDepositAndVote(CountEnv& c, BlockHeadVO& bhvo);

// Append the second address to the first's list (a list of one when absent); the removals
// store the list without every entry equal to the second, an empty one included.
void setWitnessMapCommunitys(BalanceManager& bm, const AddressCoin& witness,
                             const AddressCoin& community);
void removeWitnessMapCommunitys(BalanceManager& bm, const AddressCoin& witness,
                                const AddressCoin& community);
void setCommunityMapLights(BalanceManager& bm, const AddressCoin& community,
                           const AddressCoin& light);
void removeCommunityMapLights(BalanceManager& bm, const AddressCoin& community,
                              const AddressCoin& light);

// Raise or lower a tally. A tally never goes below 0, and lowering one that does not exist
// leaves it absent: a withdrawal never creates votes.
void updateCommunityVote(BalanceManager& bm, const AddressCoin& community, uint64_t amount,
                         bool add);
// The same on the witness tally, whose total then becomes the witness candidate's vote number
// in the candidate set, under its lock.
void updateWitnessVote(BalanceManager& bm, const AddressCoin& witness, uint64_t amount, bool add);

// 0, or a new 0, when absent.
uint16_t GetDepositRate(BalanceManager& bm, const AddressCoin& addr);
uint64_t GetCommunityVote(BalanceManager& bm, const AddressCoin& addr);
uint64_t GetLastVoteOp(BalanceManager& bm, const AddressCoin& addr);
platform::bigint::BigInt GetAddrReward(BalanceManager& bm, const AddressCoin& addr);

}  // namespace wuzo_chain::mining
