#pragma once

// The download that brings the chain up to its neighbours' height: the newest counted block is
// fetched again, then the following blocks come in batches of 100 from the fastest of the
// highest peers (the lower ones when those fail) and are imported one by one. Nothing a peer
// sent is stored before the import takes it: a refused run leaves no record that would make the
// node refuse or skip anything later. The next hash a peer names is a hint: when no run from it
// imports, the successors the other peers name are tried.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/block/placement.h"
#include "wuzo_chain/mining/block/sync.h"

namespace wuzo_chain::mining {

// "no counted block to sync from": the schedule holds no group with a block group.
extern const Error ErrSyncNoBlockGroup;
// "no neighbour served the run": every peer asked failed; no time-out, so a pass that ends so
// counts as one that did not grow.
extern const Error ErrSyncNoRun;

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
// Fetches the block of hash from the neighbours; nothing is stored.
Result<BlockHeadVORef> FetchBlock(SyncNode& s, const std::string& hash, PeerBlockInfoDESC& peers);
// Stores b's transactions, then its head, each under a key still free.
Error StoreFetchedBlock(SyncNode& s, BlockHeadVO& b);
// Fetches the batch the encoded request names; nothing is stored. source, when given, names
// the peer that gave it and those that failed to.
Result<std::vector<BlockHeadVORef>> syncBlockForDBAndNeighborMore(SyncNode& s,
                                                                  const std::string& request,
                                                                  PeerBlockInfoDESC& peers,
                                                                  RunSource* source = nullptr);
// Downloads and imports batches after start while the last block names a next one; ticked
// tells whether a download has lasted long enough to estimate the majority height again.
std::pair<BlockHeadVORef, Error> deepCycleSyncBlockMore(SyncNode& s, BlockHeadVORef start,
                                                        const std::atomic<bool>& ticked,
                                                        uint64_t height, PeerBlockInfoDESC& peers);
// One download from the newest counted block.
Error SyncBlockHead(SyncNode& s, PeerBlockInfoDESC& peers);

}  // namespace wuzo_chain::mining
