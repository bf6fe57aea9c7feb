#pragma once

// The chain package's state of one node: the tables, queues, locks and caches that the chain
// core, the accounting and the synchronisation share while the node runs. A node context makes
// one and hands it by reference to the code that uses it; two nodes share none of it. The
// transaction check gate and the check queues are the node context's own; the controller
// registry and the instruction table are fixed at start-up and stay process-wide.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/bigint/bigint.h"
#include "utils/chan.h"
#include "wuzo_chain/mining/block/bloom.h"
#include "wuzo_chain/mining/block/tx_cache.h"
#include "wuzo_chain/mining/exchange/order_book.h"
#include "wuzo_chain/mining/state/key_mutex.h"
#include "wuzo_chain/mining/state/sync_map.h"

namespace wuzo_chain::mining {

class Chain;
class OfflineTxItr;
// Made by the balance history and the round rewards; null until the node context sets them.
class BalanceHistory;
class WitAndRoleRewardSet;

// The chain the node follows, once a host registers one.
class Forks {
 public:
  std::atomic<bool> Init{false};

  std::shared_ptr<Chain> GetLongChain() const {
    std::lock_guard lock(mu_);
    return LongChain_;
  }
  void SetLongChain(std::shared_ptr<Chain> c) {
    std::lock_guard lock(mu_);
    LongChain_ = std::move(c);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Chain> LongChain_;
};

// Block production and import hold lock for writing; the two heights are kept but not used.
struct WorkModeLock {
  std::shared_mutex lock;
  std::atomic<uint64_t> signGroupHeight{0};
  std::atomic<uint64_t> signBlockHeight{0};
  // Lent while production, holding lock, waits for co-signatures and changes nothing: the
  // node's co-signer may read then. readers counts those reading.
  std::mutex lentMu;
  std::condition_variable lentCv;
  bool lent = false;
  int readers = 0;
};

struct BlockAck {
  std::mutex mu;
  std::unordered_map<std::string, int64_t> mm;
};

// How long the import of each height took, as text, for the last heights; absent until the
// first import ends.
class SaveBlockTimes {
 public:
  static constexpr uint64_t kKeptHeights = 1000;
  bool Exists() const {
    std::lock_guard lock(mu_);
    return times_.has_value();
  }
  // Stores d under height when the table exists; otherwise creates it empty.
  void Record(uint64_t height, std::string d) {
    std::lock_guard lock(mu_);
    if (times_) {
      (*times_)[height] = std::move(d);
      if (height >= kKeptHeights) times_->erase(height - kKeptHeights);
    } else {
      times_.emplace();
    }
  }
  std::optional<std::string> Get(uint64_t height) const {
    std::lock_guard lock(mu_);
    if (!times_) return std::nullopt;
    auto it = times_->find(height);
    if (it == times_->end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::unordered_map<uint64_t, std::string>> times_;
};

class NodeState {
 public:
  static constexpr int notImportGroupStart = 120;

  NodeState() = default;
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  int notImportGroupEnd = notImportGroupStart + 70;
  utils::Chan<bool> onChainInitialized{1};
  Forks forks;
  std::mutex syncHashLock;
  std::mutex syncUniformityHashLock;
  std::unordered_map<std::string, bool> blockheadHashMap;
  std::shared_mutex notSpendBalanceLock;
  std::unordered_map<std::string, uint64_t> notSpendBalance;
  std::shared_mutex addrNonceLock;
  std::unordered_map<std::string, platform::bigint::BigInt> addrNonce;
  std::shared_mutex frozenBalanceLock;
  std::unordered_map<std::string, uint64_t> frozenBalance;
  std::shared_mutex groupMinersLock;
  std::vector<AddressCoin> groupMiners;
  std::mutex MiningStatusLock;
  std::unordered_map<std::string, bool> BhvoMulticasCache;
  std::mutex rewardCountProcessMapLock;
  std::unordered_map<std::string, uint64_t> rewardCountProcessMap;
  // A value asks block sync to run; import puts one without waiting.
  utils::Chan<bool> syncSignalChain{1};
  utils::Chan<bool> syncForNeighborChain{1};
  std::shared_ptr<BalanceHistory> balanceHistoryManager;
  // Filled by the offline transaction parameters: a maker per handler name.
  std::unordered_map<std::string, std::function<std::shared_ptr<OfflineTxItr>()>> offlineTxHandler;
  std::mutex BuildWitnessGroupLock;
  // Chain address bytes → group height, chain address record, overlay address bytes.
  SyncMap<std::string, uint64_t> delayRemoveWhitelistNetMap;
  SyncMap<std::string, AddressCoin> newWitnessAddrNetMap;
  SyncMap<std::string, std::string> addrnetWhilelist;
  WorkModeLock workModeLockStatic;

  BlockAck TempBlockAck;
  mining::Cache TxCache;

  std::shared_mutex countBlockLock;
  // Set when a block's count failed: nothing is counted after it.
  std::atomic<bool> countHalted{false};
  // Per sender address text.
  KeyMutex<std::string> createTxMutex;
  SaveBlockTimes SaveBlockTime;
  HasherPool hasherPool;
  std::shared_ptr<WitAndRoleRewardSet> witAndRoleRewardSet;
  // Block id bytes → the value that replaces its computed random value in witness ordering.
  SyncMap<std::string, std::string> RandomMap;
  // The chain core's hash links, empty until it fills them.
  SyncMap<std::string, std::string> NextHash;
  SyncMap<std::string, std::string> BlockNextHash;
  // The node context puts its engine here; until then a book with no orders.
  std::shared_ptr<OrderBook> oBook = std::make_shared<EmptyOrderBook>();
  // Ids of two reward contract events as 64 lower-case hexadecimal digits, for hosts; set when
  // the node is made.
  std::string Event_LogRewardHistory;
  std::string Event_CommunityRewardPool;
};

}  // namespace wuzo_chain::mining
