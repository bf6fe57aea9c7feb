#pragma once

// Two hooks the import library keeps without behaviour: a listing of a bundle's blocks and a
// fork lookup by position. Callers may rely on their fixed answers.

#include <cstdint>
#include <string>
#include <tuple>

#include "wuzo_chain/mining/block/block_head.h"

namespace wuzo_chain::mining {

struct Witness;

// Prints nothing.
void PrintBlockList(const BlockHeadVO& bhvo);
// Always (null, 0, false): no slot, no height, not a fork.
std::tuple<Witness*, uint64_t, bool> CheckBifurcationBlock(uint64_t groupHeight,
                                                           uint64_t blockHeight,
                                                           const std::string& preBlockHash);

}  // namespace wuzo_chain::mining
