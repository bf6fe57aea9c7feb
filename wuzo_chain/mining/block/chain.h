#pragma once

// The node's chain: its heights and the hash of the last counted block, its witness candidates
// and schedule, its account state and its pools. Import, counting and the schedule come with
// the chain core; here it is the record a host makes and registers as its node's long chain.
// Until the chain has a swap pool of its own, that one holds nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "wuzo_chain/mining/accounting/balance_manager.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"

namespace wuzo_chain::mining {

class WitnessChain;

// A pool with nothing pending that refuses every transaction.
class EmptyPool final : public services::TransactionManager,
                        public services::TransactionSwapManager {
 public:
  Error AddTx(TxRef tx) override;
  bool ExistTxByAddrTxid(TxItr&) override { return false; }
  Error AddTx(TxRef swap, int step) override;
};

// "no transaction pool": what EmptyPool answers to AddTx.
extern const Error ErrNoTransactionPool;

class Chain final : public services::Chain {
 public:
  // A chain with empty pools, an empty candidate set and a balance manager whose count starts
  // at countedHeight, its highest height read from the main store (0 without one). The event
  // bus may be null; it, env and what pool names must outlive the chain.
  static std::shared_ptr<Chain> Make(const TxEnv& env, event::EventBus* eventBus = nullptr,
                                     uint64_t countedHeight = 0, PoolEnv pool = {});
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  std::atomic<uint64_t> No{0};
  uint64_t GetStartingBlock() const;
  uint64_t GetStartBlockTime() const;
  void SetStartingBlock(uint64_t height, uint64_t startBlockTime);
  uint64_t GetCurrentBlock() const { return currentBlock_.load(); }
  std::string GetCurrentBlockHash() const;
  // The height first, then the hash.
  void SetCurrentBlock(uint64_t height, std::string hash);
  uint64_t GetPulledStates() const { return PulledStates.load(); }
  void SetPulledStates(uint64_t n) { PulledStates.store(n); }
  std::atomic<uint64_t> PulledStates{0};
  std::atomic<uint64_t> HighestBlock{0};
  std::shared_mutex SyncBlockLock;
  std::atomic<bool> SyncBlockFinish{false};
  std::unique_ptr<mining::WitnessBackup> WitnessBackup;
  // Set by the schedule once it exists.
  std::shared_ptr<mining::WitnessChain> WitnessChain;
  std::unique_ptr<BalanceManager> Balance;
  std::shared_ptr<mining::TransactionManager> TransactionManager;
  std::shared_ptr<services::TransactionSwapManager> transactionSwapManager;
  std::atomic<uint32_t> StopSyncBlock{0};
  BlockHeadVORef GetTemp() const;
  void SetTemp(BlockHeadVORef bundle);
  std::shared_mutex signLock;
  std::atomic<uint32_t> BlockHighStopGrowth{0};
  // What a restored snapshot made that the schedule's own links do not keep alive.
  std::shared_ptr<void> restoredSnapshot;

  // The chain interface of the transaction model.
  uint64_t CurrentBlock() override { return GetCurrentBlock(); }
  services::TransactionManager& GetTransactionManager() override { return *TransactionManager; }
  services::TransactionSwapManager& GetTransactionSwapManager() override {
    return *transactionSwapManager;
  }

 private:
  Chain() = default;

  mutable std::mutex mu_;
  uint64_t startingBlock_ = 0;   // guarded by mu_
  uint64_t startBlockTime_ = 0;  // guarded by mu_
  std::atomic<uint64_t> currentBlock_{0};
  std::string currentBlockHash_;  // guarded by mu_
  BlockHeadVORef temp_;           // guarded by mu_
};

}  // namespace wuzo_chain::mining
