#pragma once

// The start of a chain: its first group (the first witness alone, in an election of its own)
// and block 1, whose reward transaction pays the initial balances. Block 1 is imported like any
// block and then counted here, since counting passes over height 1.

#include <cstdint>
#include <string>
#include <vector>

#include "wuzo_chain/mining/import.h"

namespace wuzo_chain::mining {

struct GenesisSettings {
  std::string firstWitnessPuk;  // Ed25519, 32 bytes
  uint64_t firstWitnessDeposit = 0;
  int64_t time = 0;  // block 1's time, Unix seconds
  std::vector<Vout> initialBalances;
};

// The first witness as the only candidate, and the schedule's first group.
void MakeFirstGroup(ChainCore& c, const GenesisSettings& s);
// Block 1, produced and signed by this node's coinbase, which must be the first witness.
Result<BlockHeadVORef> BuildGenesisBlock(ChainCore& c, const GenesisSettings& s);
// Imports block 1 and counts it.
Error ImportGenesisBlock(ChainCore& c, BlockHeadVORef block1);
// Takes block 1 from the store (by the hash counting recorded for height 1) and imports it.
Error LoadGenesisFromStore(ChainCore& c);

}  // namespace wuzo_chain::mining
