#pragma once

// Repair of a forked chain link: from a block of the branch the neighbours follow, the walk goes
// back to the junction with the local main chain, stores the heads it had to fetch and points
// the junction's next hash at the branch. The restart watchdog repairs and asks for a restart
// when the chain has stalled while the neighbours are ahead.

#include <optional>
#include <stop_token>
#include <string>

#include "wuzo_chain/mining/sync_block_more.h"

namespace wuzo_chain::mining {

// "fork walk found no junction": the walk reached its length limit first.
extern const Error ErrForkNoJunction;
// "no neighbour gave its newest block"
extern const Error ErrForkNoNewestBlock;

// Runs once per process (unless a restore clears the guard), from hash or the block the
// import took last above the highest height.
void ForkCheck(SyncNode& s, const std::optional<std::string>& hash);
// Walks back from the neighbours' newest block, fetching every block.
Error AutoFixBlockNextHash(SyncNode& s);
// Runs until the neighbours turn out not to be ahead, a restart was requested, or st stops.
void GoChainRestart(SyncNode& s, std::stop_token st);

// The most heads a fork walk takes: the local height, and never more than 10,000.
uint64_t ForkWalkLimit(const Chain& chain);

}  // namespace wuzo_chain::mining
