#pragma once

// When downloads run: once at node start, on a ticker and on the import's sync signal, and for
// each value a host puts into the neighbour queue. A pass holds the chain's sync lock for
// writing, so passes of the drivers never overlap. Every wait is on the node's clock.

#include <stop_token>

#include "wuzo_chain/mining/sync/sync_block_more.h"

namespace wuzo_chain::mining {

// One pass: a download when a neighbour is higher.
void SyncBlockOnce(SyncNode& s);
// Downloads until no neighbour is higher or the height stops growing; the error of the last
// download that ran.
Error FirstDownloadBlock(SyncNode& s);
// The periodic loop; returns when st stops.
void GoForkCheck(SyncNode& s, std::stop_token st);
// Starts a task that runs a pass for each value of the neighbour queue until it is closed or
// the node stops; false when the task could not start.
bool GoSyncBlock(SyncNode& s, platform::clock::TaskStarter& tasks);
// Raises the sync signal unless one is pending.
void NoticeLoadBlockForDB(SyncNode& s);

}  // namespace wuzo_chain::mining
