#include "morvela/synclog/modes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "morvela/synclog/redis_keys.h"
#include "morvela/synclog/replay.h"

namespace morvela::synclog {

using platform::error::Error;
using platform::error::Result;

namespace {

// A fixed set of workers taking cluster ids from a queue, so that a thousand claimed clusters
// do not need a thousand threads (or database connections) at once.
class ClusterPool {
 public:
  ClusterPool(int size, std::function<void(int64_t)> work) : work_(std::move(work)) {
    for (int k = 0; k < size; ++k) workers_.emplace_back([this] { Run(); });
  }

  void Submit(int64_t cluster) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(cluster);
    }
    cv_.notify_one();
  }

  // Lets the workers finish the queue, then waits for them.
  void Wait() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    workers_.clear();
  }

 private:
  void Run() {
    for (;;) {
      int64_t cluster;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        cluster = queue_.front();
        queue_.pop_front();
      }
      work_(cluster);
    }
  }

  std::function<void(int64_t)> work_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> queue_;
  bool closed_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the queue goes
};

// The owners of clusters first..last in one round trip; nothing when that read fails or its
// reply is not one value per key, and the caller then reads them one by one, so that a failing
// server is met, retried and reported per cluster as before.
std::optional<std::vector<int64_t>> ReadOwners(platform::redis::Client& cli, int64_t first,
                                               int64_t last) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(last - first + 1));
  for (int64_t n = first; n <= last; ++n) keys.push_back(NodeKey(n));
  std::vector<std::string_view> argv{"MGET"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  auto reply = cli.Do(argv);
  if (!reply || reply->type != platform::redis::Reply::Type::Array ||
      reply->elements.size() != keys.size()) {
    return std::nullopt;
  }
  std::vector<int64_t> owners;
  owners.reserve(keys.size());
  for (const auto& e : reply->elements) {
    // As a single read takes them: a missing key or one that is not a number owns nothing.
    int64_t v = 0;
    if (e.type == platform::redis::Reply::Type::String) {
      auto [end, ec] = std::from_chars(e.str.data(), e.str.data() + e.str.size(), v);
      if (ec != std::errc() || end != e.str.data() + e.str.size()) v = 0;
    }
    owners.push_back(v);
  }
  return owners;
}

}  // namespace

Summary RunSync(Replayer& replayer, platform::redis::Client& cli, int64_t node,
                const SyncOptions& opts) {
  std::jthread stat(
      [&replayer, &opts](std::stop_token stop) { replayer.Stat(opts.statPeriod, stdout, stop); });
  // A thousand reads one after another cost more than a short run's whole replay.
  auto owners = ReadOwners(cli, 1, kClusterCount);
  // No more workers than clusters to replay, where the owners are known before the start.
  int workers = std::clamp(opts.poolSize, 1, static_cast<int>(kClusterCount));
  if (owners) {
    auto ours = std::count(owners->begin(), owners->end(), node);
    workers = static_cast<int>(std::clamp<int64_t>(ours, 1, workers));
  }
  ClusterPool pool(workers, [&](int64_t n) { replayer.LogData(n, opts.root, cli); });
  for (int64_t n = 1; n <= kClusterCount && !replayer.Stopped(); ++n) {
    auto owner = owners ? Result<int64_t>((*owners)[static_cast<size_t>(n - 1)])
                        : ReadIntKey(cli, NodeKey(n), replayer.redisRetryPause);
    if (!owner) {
      replayer.CountSkipped();
      spdlog::error("cluster {} skipped: {}", n, owner.error().Text());
      replayer.NoteFailure(owner.error());
      continue;
    }
    replayer.NoteSuccess(Server::Redis);
    if (*owner != node) continue;
    ++replayer.ClusterNum;
    pool.Submit(n);
  }
  pool.Wait();
  return replayer.Summarize();
}

Error setMaxSeq(int64_t clusterId, uint64_t maxSeq, int64_t node, platform::redis::Client& cli,
                std::chrono::milliseconds retryPause, ClaimOutcome* outcome, Error* cause) {
  ClaimOutcome ignored;
  if (outcome == nullptr) outcome = &ignored;
  *outcome = ClaimOutcome::Kept;
  auto recorded = ReadIntKey(cli, SeqKey(clusterId), retryPause);
  if (!recorded) {
    // Claiming on a guess could take a cluster from a node with a longer store.
    spdlog::error("cluster {} not claimed: {}", clusterId, recorded.error().Text());
    *outcome = ClaimOutcome::Unread;
    if (cause != nullptr) *cause = recorded.error();
    return {};
  }
  // A last sequence beyond the signed range compares as the negative number it wraps to.
  if (*recorded >= static_cast<int64_t>(maxSeq)) return {};
  std::string seqText = std::to_string(maxSeq);
  if (Error err = cli.Set(SeqKey(clusterId), seqText)) {
    spdlog::error("cluster {} claim failed: {}", clusterId, err.Text());
    return err;
  }
  if (Error err = cli.Set(NodeKey(clusterId), std::to_string(node))) {
    spdlog::error("cluster {} claim failed: {}", clusterId, err.Text());
    return err;
  }
  *outcome = ClaimOutcome::Claimed;
  return {};
}

Error Init(Replayer& replayer, const std::string& dir, platform::redis::Client& cli, int64_t node) {
  Error failed;
  for (int64_t n = 1; n <= kClusterCount && !replayer.Stopped(); ++n) {
    auto store = replayer.newFileStoreIndex(n, dir);
    if (!store) {
      if (!platform::error::Is(store.error(), ErrNoStore)) {
        replayer.SkipCluster(n, store.error().Text());
      }
      continue;
    }
    ClaimOutcome outcome;
    Error cause;
    Error err =
        setMaxSeq(n, (*store)->LastSeq(), node, cli, replayer.redisRetryPause, &outcome, &cause);
    if (err) {
      replayer.CountSkipped();
      replayer.NoteFailure(err);
      if (!failed) failed = err;
    } else if (outcome == ClaimOutcome::Unread) {
      replayer.CountSkipped();
      replayer.NoteFailure(cause);
    } else {
      replayer.NoteSuccess(Server::Redis);
      if (outcome == ClaimOutcome::Claimed) ++replayer.ClusterNum;
    }
  }
  return failed;
}

}  // namespace morvela::synclog
