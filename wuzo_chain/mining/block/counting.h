#pragma once

// Counting the confirmed blocks of a group: each block goes through the accounting, the
// witness candidates and the pool, and becomes the chain's current block. Also the chain's
// randomness for ordering witnesses and the free-gas allowance reset.

#include <string>
#include <utility>

#include "wuzo_chain/mining/block/placement.h"

namespace wuzo_chain::mining {

// Counts every block of the group's built chain, once; the group is then counted. A block whose
// count fails stops the chain's counting for good (NodeState::countHalted), logged with its
// height and reason; neither that block nor its group is marked counted.
void CountBlock(ChainCore& c, WitnessSmallGroup& g);
// Counts all but the last block of chain once it holds more than half the group's witnesses
// plus one; the group is not marked counted.
void CountBlockCustom(ChainCore& c, WitnessSmallGroup& g, Group& chain);
void ResetDepositFreeGasCount(ChainCore& c);
// The newest block of the schedule and its slot; nulls when there is none.
std::pair<Witness*, Block*> GetLastBlock(WitnessChain& wc);
// SHA3-256 of the ids of the newest block and up to 99 predecessors, newest first.
std::string HashRandom(ChainCore& c);

// Commits the pending writes of the snapshot height, the block heads and the block
// transactions; the group height is not used.
void FixChainForkForSnapshot(ChainCore& c, uint64_t forkGroupHeight);

// Removes from txs, for each exclusion entry of height, the first transaction it names.
void ApplyExclusions(uint64_t height, std::vector<TxRef>& txs);

}  // namespace wuzo_chain::mining
