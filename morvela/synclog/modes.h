#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

class Replayer;

// Where "sync" finds the cluster stores ("db-<n>" for n from 1 to 1000).
inline constexpr const char* SyncLogRoot = "syncLogData";
// Where "seq" finds this node's cluster stores.
inline constexpr const char* SeqLogRoot = "logData";

struct SyncOptions {
  std::string root = SyncLogRoot;
  // Replay tasks running at once; the other claimed clusters wait for a free one.
  int poolSize = 64;
  std::chrono::milliseconds statPeriod{5000};
};

// "sync": replays, on a bounded pool of tasks, every cluster whose "max:<n>:node" equals node
// (a missing or non-numeric key counts as node 0), with the progress task beside them, and
// returns once every started replay has finished. A key that Redis fails to return is logged
// and its cluster skipped.
void RunSync(Replayer& replayer, platform::redis::Client& cli, int64_t node,
             const SyncOptions& opts);

// "seq": claims for node every cluster whose store under dir reaches further than its recorded
// claim. An error when a claim could not be written (the other clusters are still tried).
platform::error::Error Init(Replayer& replayer, const std::string& dir,
                            platform::redis::Client& cli, int64_t node);

// Claims clusterId for node when maxSeq is above the recorded "max:<n>:seq".
platform::error::Error setMaxSeq(
    int64_t clusterId, uint64_t maxSeq, int64_t node, platform::redis::Client& cli,
    std::chrono::milliseconds retryPause = std::chrono::milliseconds(100));

}  // namespace morvela::synclog
