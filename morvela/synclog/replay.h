#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>

#include "morvela/synclog/dedup_set.h"
#include "morvela/synclog/log_store.h"
#include "platform/error/error.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

inline constexpr int64_t kClusterCount = 1000;

// The replay of the cluster log stores: the per-cluster store table and progress slots, the
// process-wide counters and the dedup set of one run. The program keeps one (Default()); tests
// make their own over an in-memory store.
class Replayer {
 public:
  explicit Replayer(LogStoreOpener opener);

  // The store of cluster index under dir ("db-<index>"), opened once and kept.
  platform::error::Result<std::shared_ptr<LogStore>> newFileStoreIndex(int64_t index,
                                                                       const std::string& dir);

  // Replays cluster i (1 to 1000) from its resume point to the store's last sequence. A store
  // that cannot be opened stops the process (exit status 2).
  void LogData(int64_t i, const std::string& dir, platform::redis::Client& cli);

  // One period of the progress task: the lines it prints. prevConsumer carries totalConsumer
  // from one period to the next.
  std::string StatLines(uint64_t& prevConsumer) const;
  // The progress task: prints StatLines to out every period until stop is requested.
  void Stat(std::chrono::milliseconds period, std::FILE* out, std::stop_token stop) const;

  std::atomic<uint64_t> totalAll{0};
  std::atomic<uint64_t> totalConsumer{0};
  std::atomic<uint64_t> singleMsgCountLog{0};
  std::atomic<uint64_t> singleMsgCount{0};
  std::atomic<uint64_t> ClusterNum{0};

  // The first pause before a failed Redis read is tried again.
  std::chrono::milliseconds redisRetryPause{100};

  std::atomic<uint64_t>& maxClusterStat(int64_t i) { return maxClusterStat_[i]; }
  std::atomic<uint64_t>& clusterStat(int64_t i) { return clusterStat_[i]; }

 private:
  void Replay(int64_t i, LogStore& store, uint64_t start, uint64_t last);
  void HandleEntry(int64_t i, std::string_view payload);

  LogStoreOpener opener_;
  // Each slot is written only by the task of its cluster.
  std::array<std::shared_ptr<LogStore>, kClusterCount + 1> fileStore_;
  std::array<std::atomic<uint64_t>, kClusterCount + 1> maxClusterStat_{};
  std::array<std::atomic<uint64_t>, kClusterCount + 1> clusterStat_{};
  DedupSet allLog_;
};

// Counters that the single-chat handler bumps (shown by the progress task).
extern std::atomic<uint64_t> singleMsgHandler;
extern std::atomic<uint64_t> singleMsgAddHandler;

// The process's replayer. SetLogStoreOpener must be called before the first use.
void SetLogStoreOpener(LogStoreOpener opener);
Replayer& Default();

// Reads an integer key, retrying transport failures a few times. A missing key or a value
// that is not a number gives 0; an error means Redis could not be read.
// Between attempts it waits pause, then twice pause.
platform::error::Result<uint64_t> ReadUintKey(platform::redis::Client& cli, const std::string& key,
                                              std::chrono::milliseconds pause);
platform::error::Result<int64_t> ReadIntKey(platform::redis::Client& cli, const std::string& key,
                                            std::chrono::milliseconds pause);

}  // namespace morvela::synclog
