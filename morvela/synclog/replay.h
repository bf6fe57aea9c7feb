#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "morvela/synclog/dedup_set.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/log_store.h"
#include "platform/error/error.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

inline constexpr int64_t kClusterCount = 1000;

// The servers the import calls; a run of calls that fail to reach one stops the mode.
enum class Server { MySQL, Redis, MongoDB };
const char* ServerName(Server s);
// The server that err shows to be unreachable (or to have dropped the connection), if any.
std::optional<Server> UnreachableServer(const platform::error::Error& err);

// What a mode did, for its summary line and its exit status.
struct Summary {
  uint64_t claimed = 0;   // clusters this node replays (or, for "seq", claimed)
  uint64_t replayed = 0;  // clusters replayed to their last sequence
  uint64_t skipped = 0;   // clusters passed over or left unfinished
  uint64_t read = 0;      // sequences read: handled + passedOver + refused + failed
  uint64_t handled = 0;
  uint64_t passedOver =
      0;                  // by rule: another cluster's message, to oneself, a duplicate, no handler
  uint64_t refused = 0;   // does not load or decode, or a bad address
  uint64_t failed = 0;    // the handler still failed after its retries
  uint64_t lost = 0;      // sequences the stores reported lost to damage
  std::string stoppedBy;  // the line that stopped the mode early, empty otherwise

  // Exit status 3: work was left undone.
  bool Incomplete() const { return skipped != 0 || failed != 0 || !stoppedBy.empty(); }
  std::string Line(std::string_view mode) const;
};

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
  // that cannot be opened stops the process (exit status 2); a missing one skips the cluster.
  void LogData(int64_t i, const std::string& dir, platform::redis::Client& cli);

  // Counts a cluster passed over (with the reason logged at warn level).
  void SkipCluster(int64_t i, const std::string& reason);
  // Counts a cluster passed over whose reason the caller logged.
  void CountSkipped() { ++skipped_; }

  // Notes a failed call that err shows its server did not answer; once one server has failed
  // maxFailures calls in a row, the mode is stopped. Returns true when the mode is stopped.
  bool NoteFailure(const platform::error::Error& err);
  // Notes a call that reached server (or, without one, every server).
  void NoteSuccess(std::optional<Server> server = std::nullopt);
  // Ends the mode early: replays stop at their next entry and no further cluster starts.
  void StopMode(const std::string& line);
  bool Stopped() const { return stopped_.load(); }

  Summary Summarize() const;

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
  // The first pause before an entry whose server did not answer is tried again (it doubles),
  // and the longest an entry is retried for.
  std::chrono::milliseconds retryPause{100};
  std::chrono::milliseconds retryTotal{10000};
  int64_t maxFailures = 20;
  // Entries refused per cluster that get a line of their own; the rest are counted.
  uint64_t refusedLines = 100;

  std::atomic<uint64_t>& maxClusterStat(int64_t i) { return maxClusterStat_[i]; }
  std::atomic<uint64_t>& clusterStat(int64_t i) { return clusterStat_[i]; }

 private:
  enum class Outcome { Handled, PassedOver, Refused, Failed };
  struct EntryResult {
    Outcome outcome;
    std::string reason;  // for a refused entry
  };

  // The virtual cluster of each address a replay task met, by the address's bytes: a cluster's
  // log names the same few users over and over, and each lookup would otherwise encode the
  // address as text and take the process-wide memo's lock.
  // The address's text is kept too: the handler of the entry stores it.
  class AddressClusters {
   public:
    int64_t Of(std::string_view addr, std::string& text);

   private:
    struct Known {
      int64_t cluster;
      std::string text;
    };
    struct Hash {
      using is_transparent = void;
      size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, Known, Hash, std::equal_to<>> known_;
  };

  // What a replay task has done since it last published it to the shared counters.
  struct Progress {
    uint64_t seq = 0;  // the sequence being replayed
    uint64_t read = 0, singleRead = 0, singleOurs = 0;
  };
  void Publish(int64_t i, Progress& p);

  void Replay(int64_t i, LogStore& store, uint64_t start, uint64_t last);
  EntryResult HandleEntry(int64_t i, std::string_view payload, AddressClusters& clusters,
                          Progress& progress);
  EntryResult CallHandler(const Handler& handler, uint64_t msgId, int64_t i,
                          std::span<const uint8_t> data, int64_t appendedAt);
  // Waits d or until the mode stops.
  void Pause(std::chrono::milliseconds d);

  LogStoreOpener opener_;
  // Each slot is written only by the task of its cluster.
  std::array<std::shared_ptr<LogStore>, kClusterCount + 1> fileStore_;
  std::array<std::atomic<uint64_t>, kClusterCount + 1> maxClusterStat_{};
  std::array<std::atomic<uint64_t>, kClusterCount + 1> clusterStat_{};
  DedupSet allLog_;

  std::array<std::atomic<int64_t>, 3> failuresInARow_{};
  std::atomic<bool> stopped_{false};
  mutable std::mutex stopMu_;
  std::condition_variable stopCv_;
  std::string stopLine_;

  std::atomic<uint64_t> replayed_{0}, skipped_{0}, handled_{0}, passedOver_{0}, refused_{0},
      failed_{0}, lost_{0};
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
