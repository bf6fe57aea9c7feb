#pragma once

// The three kinds of child process of the replay benchmark. Each runs in a fresh process so
// that its peak memory is its own and the import's process-wide state (open stores, dedup and
// first-message sets, models) starts empty every time.

#include <cstdint>
#include <string>

#include "bench/replay/workload.h"
#include "platform/error/error.h"

namespace bench::replay {

struct RunResult {
  int64_t entries = 0;             // entries offered
  int64_t stored = 0;              // message ids allocated (one per stored document)
  double seconds = 0;              // the timed part only
  double cpuSeconds = 0;           // processor time of the whole process in the timed part
  int64_t maxUsedConnections = 0;  // MariaDB connections at once, ours excluded
  int64_t threadsConnected = 0;    // MariaDB connections still open at the end, ours excluded
  int64_t maxRssKb = 0;            // peak resident memory of the whole process
};

std::string Format(const RunResult& r);
platform::error::Result<RunResult> Parse(const std::string& line);

// Writes the history's cluster stores under dir, with their state files unless stateFiles is
// false (stores whose opening scans their blocks).
platform::error::Error WriteStores(const Shape& shape, const std::string& dir,
                                   bool stateFiles = true);

// Replays the stores under dir through the "sync" road: a config pointing at the services, the
// models built from it, every handler, the file log stores and the cluster claims in Redis.
// With roadOnly the message handlers only count what reaches them: the cost of the stores, the
// decoding and the driver without the databases.
platform::error::Result<RunResult> RunImport(const Shape& shape, const std::string& dir,
                                             bool roadOnly = false);

// Issues the import's id allocations and document inserts for the same messages straight to
// the models, one task per cluster, with the documents built beforehand.
platform::error::Result<RunResult> RunDirect(const Shape& shape, const std::string& dir);

}  // namespace bench::replay
