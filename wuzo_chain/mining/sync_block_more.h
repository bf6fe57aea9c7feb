#pragma once

// The download that brings the chain up to its neighbours' height: the newest counted block is
// fetched again, then the following blocks come in batches of 100 from the fastest of the
// highest peers, are stored and imported one by one. A downloaded block is stored only when it
// is the block asked for; a stored record is never replaced by a peer's bytes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/placement.h"
#include "wuzo_chain/mining/sync.h"

namespace wuzo_chain::mining {

// "no counted block to sync from": the schedule holds no group with a block group.
extern const Error ErrSyncNoBlockGroup;

// What the synchronisation of one node works with. Everything it names outlives it.
struct SyncNode {
  ChainCore& core;
  SyncContext net;
  // Starts the majority-height estimate of a long download; none runs it on the caller.
  platform::clock::TaskStarter* tasks = nullptr;
  // Asks for the program to start again; returns only on failure.
  std::function<Error()> restart = {};
  Duration blockTime = Duration(config::Mining_block_time);
};

// Fetches the block of hash from the neighbours and stores its head and transactions.
Result<BlockHeadVORef> SyncBlockFlashDB(SyncNode& s, const std::string& hash,
                                        PeerBlockInfoDESC& peers);
// Fetches the batch the encoded request names and stores its heads and transactions.
Result<std::vector<BlockHeadVORef>> syncBlockForDBAndNeighborMore(SyncNode& s,
                                                                  const std::string& request,
                                                                  PeerBlockInfoDESC& peers);
// Downloads and imports batches after start while the last block names a next one; ticked
// tells whether a download has lasted long enough to estimate the majority height again.
std::pair<BlockHeadVORef, Error> deepCycleSyncBlockMore(SyncNode& s, BlockHeadVORef start,
                                                        const std::atomic<bool>& ticked,
                                                        uint64_t height, PeerBlockInfoDESC& peers);
// One download from the newest counted block.
Error SyncBlockHead(SyncNode& s, PeerBlockInfoDESC& peers);

}  // namespace wuzo_chain::mining
