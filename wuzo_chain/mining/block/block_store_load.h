#pragma once

// Replaying the node's chain from its store at start: from the newest block of the schedule,
// each stored block's next hash is followed and the block imported again.

#include <functional>
#include <string>
#include <vector>

#include "wuzo_chain/mining/block/import.h"

namespace wuzo_chain::mining {

// An error when the schedule holds no block to start from.
Error LoadBlockChain(ChainCore& c);
// Loads and imports the block of hash; the bundle when it names a next block. A block whose
// height is not above `above` is not imported: its next hashes came round.
BlockHeadVORef deepCycleLoadBlock(ChainCore& c, const std::string& hash, uint64_t above = 0);
// Fetches a block the store lacks from the neighbours; null when none gives it.
using NeighbourFetch = std::function<BlockHeadVORef(const std::string& hash)>;
// Imports the blocks of hashes in order, each from the store or else, with fetch, from the
// neighbours; the last one imported without error.
BlockHeadVORef testLoadBlock(ChainCore& c, const std::vector<std::string>& hashes,
                             const NeighbourFetch& fetch = {});

struct WitnessStatus {
  bool candidate = false;
  bool scheduled = false;
  bool blacklisted = false;
  AddressCoin addr;
  uint64_t deposit = 0;
};
// This node's own witness status on its chain.
WitnessStatus GetWitnessStatus(ChainCore& c);

// 1 a witness candidate, 2 a community deposit, 3 a light-node deposit, 4 none of these.
int GetAddrState(ChainCore& c, const AddressCoin& addr);

}  // namespace wuzo_chain::mining
