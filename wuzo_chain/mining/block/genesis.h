#pragma once

// The start of a chain: its first group (the first witness alone, in an election of its own)
// and block 1, whose reward transaction pays the initial balances and whose further
// transactions are the deposits of the first witnesses, so that several witnesses stand from
// the first election on. Block 1 is imported like any block and then counted here, since
// counting passes over height 1.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/mining/block/import.h"

namespace wuzo_chain::mining {

struct GenesisSettings {
  std::string firstWitnessPuk;  // Ed25519, 32 bytes
  uint64_t firstWitnessDeposit = 0;
  int64_t time = 0;  // block 1's time, Unix seconds
  std::vector<Vout> initialBalances;
  // Each signed by its witness beforehand (BuildGenesisDeposit), in the order block 1 holds them.
  std::vector<TxRef> witnessDeposits;
};

// A first witness's deposit of Mining_deposit to its own address, nonce 1, no gas, signed with
// prk (seed and public key, 64 bytes). A deposit costs nothing at height 1.
Result<TxRef> BuildGenesisDeposit(const TxEnv& env, const std::string& puk,
                                  std::span<const uint8_t> prk, uint16_t rate = 0);

// The first witness as the only candidate, and the schedule's first group.
void MakeFirstGroup(ChainCore& c, const GenesisSettings& s);
// Block 1, produced and signed by this node's coinbase, which must be the first witness.
Result<BlockHeadVORef> BuildGenesisBlock(ChainCore& c, const GenesisSettings& s);
// Enters the deposits of block 1 as candidates, imports the block and counts it. The candidates
// come first so that the elections the import makes already hold them.
Error ImportGenesisBlock(ChainCore& c, BlockHeadVORef block1);
// Takes block 1 from the store (by the hash counting recorded for height 1) and imports it.
Error LoadGenesisFromStore(ChainCore& c);

}  // namespace wuzo_chain::mining
