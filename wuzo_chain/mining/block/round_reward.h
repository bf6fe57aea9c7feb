#pragma once

// The reward of a finished election round: which of its blocks count, what they add up to, and
// the outputs that the first block of the next round must pay.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/block/placement.h"

namespace wuzo_chain::mining {

struct RoundTotal {
  uint64_t total = 0;
  uint64_t voteTotal = 0;
  std::vector<AddressCoin> blockWitnesses;       // one per counted block, newest first
  std::map<std::string, uint64_t> witnessVotes;  // address bytes → votes
};

// The round's slots whose blocks form the chain ending at the block with id hash, newest first.
std::vector<Witness*> CountRewardWitness(WitnessBigGroup& g, const std::string& hash);
// The round's total up to prev; nothing when a counted block's transactions do not load.
std::optional<RoundTotal> CalculateBlockRewardAndWitnesses(ChainCore& c, WitnessBigGroup& g,
                                                           const Block& prev);
// The reward outputs, then their copy labelled by reason. A role name with several addresses
// pays the one chosen by the previous block's hash, so every node expects the same output.
std::pair<std::vector<Vout>, std::vector<Vout>> BuildRewardVoutsV3(ChainCore& c, WitnessBigGroup& g,
                                                                   const RoundTotal& t,
                                                                   const std::string& prevHash);

// Drops the entries of the reward table whose blocks lie below the counted height.
void PurgeWitAndRoleRewardSet(ChainCore& c);

}  // namespace wuzo_chain::mining
