#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "morvela/synclog/replay.h"
#include "platform/error/error.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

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
// returns once every started replay has finished, with what was done. A key that Redis fails to
// return is logged and its cluster skipped; once a server has failed too many calls in a row no
// further cluster starts.
Summary RunSync(Replayer& replayer, platform::redis::Client& cli, int64_t node,
                const SyncOptions& opts);

// "seq": claims for node every cluster whose store under dir reaches further than its recorded
// claim (clusters without a store directory are not looked at). An error when a claim could not
// be written (the other clusters are still tried); claims made and clusters skipped go into
// replayer's summary.
platform::error::Error Init(Replayer& replayer, const std::string& dir,
                            platform::redis::Client& cli, int64_t node);

enum class ClaimOutcome { Kept, Claimed, Unread };

// Claims clusterId for node when maxSeq is above the recorded "max:<n>:seq". A recorded claim
// that cannot be read is logged and left alone (outcome Unread, no error).
platform::error::Error setMaxSeq(
    int64_t clusterId, uint64_t maxSeq, int64_t node, platform::redis::Client& cli,
    std::chrono::milliseconds retryPause = std::chrono::milliseconds(100),
    ClaimOutcome* outcome = nullptr, platform::error::Error* cause = nullptr);

}  // namespace morvela::synclog
