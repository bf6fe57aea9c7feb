#pragma once

// Repair of a forked chain link: from a block of the branch the neighbours follow, the walk goes
// back to the junction with the local main chain, stores the heads it had to fetch and points
// the junction's next hash at the branch. The repair takes the newest head of the peers at the
// majority height and keeps the branch in memory until every block of it is shown to be its
// slot witness's, co-signed by its election. The restart watchdog repairs and asks for a
// restart when the chain has stalled while the majority of the neighbours is ahead.

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "wuzo_chain/mining/sync/sync_block_more.h"

namespace wuzo_chain::mining {

// "fork walk found no junction": the walk reached its length limit first.
extern const Error ErrForkNoJunction;
// "no neighbour gave its newest block"
extern const Error ErrForkNoNewestBlock;
// "fork branch not signed by its witnesses": a block of the branch does not follow its parent,
// has no slot in the schedule, or lacks its witness's signature or its co-signatures.
extern const Error ErrForkBranchUnsigned;

// Runs once per process (unless a restore clears the guard), from hash or the block the
// import took last above the highest height.
void ForkCheck(SyncNode& s, const std::optional<std::string>& hash);
// Walks back from the newest block of the neighbours at the majority height, fetching every
// block; stores and links the branch only when CheckBranch passes.
Error AutoFixBlockNextHash(SyncNode& s);
// Whether branch, in chain order, follows junction block by block, each block signed by the
// witness of its slot and carrying its election's co-signatures.
Error CheckBranch(ChainCore& c, const BlockHead& junction,
                  const std::vector<BlockHeadVORef>& branch);
// Runs until the neighbours turn out not to be ahead, a restart was requested, or st stops.
void GoChainRestart(SyncNode& s, std::stop_token st);

// The most heads a fork walk takes: the local height, and never more than 10,000.
uint64_t ForkWalkLimit(const Chain& chain);

}  // namespace wuzo_chain::mining
