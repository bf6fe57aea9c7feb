#pragma once

// The node's transaction pool: admission of built and received transactions, the temporary list
// they wait in until the drain moves them into their senders' queues in nonce order, the checks
// the drain applies, removal when a block counts them, and block packing.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "utils/chan.h"
#include "wuzo_chain/mining/cache/cache.h"
#include "wuzo_chain/mining/pool/unpacked_transaction.h"
#include "wuzo_chain/mining/state/sync_map.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/transaction_check.h"
#include "wuzo_chain/rpc/limiter/limiter.h"

namespace wuzo_chain::mining {

class Chain;

// The limiter method admission takes its weight under.
inline constexpr std::string_view limiter_handletx = "handleTxLimit";
// Signals the temporary list holds before further ones are dropped.
inline constexpr size_t kTempTxSignalCapacity = 1;

// "tx count limited", "unpackedTransaction too more", "nonce too small".
extern const Error ErrTxCountLimited;
extern const Error ErrUnpackedTooMore;
extern const Error ErrNonceTooSmall;
// "tx replayed": the bytes its first input signs are those of a counted transaction of its sender
// whose lock height has not passed, or of one pending.
extern const Error ErrTxReplayed;
// "tx without input": the pool finds a sender in the first input.
extern const Error ErrTxWithoutInput;

// One unconfirmed block that precedes the block being packed.
struct UnconfirmedBlock {
  bool isCount = false;
  std::function<Result<std::vector<TxRef>>()> LoadTxs;
};

// The contract runner of one packing call: every pre-execution of the call runs on one state,
// and one that fails leaves nothing of its own behind for the next.
class PackageRunner {
 public:
  virtual ~PackageRunner() = default;
  virtual Error PreExec(TxItr& tx, int64_t createBlockTime, uint64_t height) = 0;
  // A point of the shared state to go back to, for a sender packed whole or not at all whose
  // earlier contracts ran before a later entry kept it out.
  virtual int Mark() { return 0; }
  virtual void RevertTo(int /*mark*/) {}
};

// What a pool reaches beyond its chain. A null member is one the pool makes for itself: its own
// cache and gate, a limiter with no entry (which admits nothing), the system's memory figures.
struct PoolEnv {
  cache::TransCache* TransCache = nullptr;
  rpc::limiter::ReqLimiter* RpcReqLimiter = nullptr;
  TxCheck* TxCheckCond = nullptr;
  // Where the drain runs; without one the owner calls DrainTempTx itself.
  platform::clock::TaskStarter* Tasks = nullptr;
  std::function<bool()> OutOfMemory;
  // Expires the order book's cached swap orders at a height.
  std::function<void(uint64_t)> CleanSwapCache;
  // A runner per packing call; without one, pre-executions go to the node's contract service.
  std::function<std::unique_ptr<PackageRunner>()> NewPackageRunner;
};

// What a block's import would say of one more transaction after those admitted so far: why it
// would be refused, or empty, in which case it counts as admitted.
class PackFilter {
 public:
  virtual ~PackFilter() = default;
  virtual std::string Admit(const TxRef& tx) = 0;
};

struct PackageResult {
  std::vector<TxRef> txs;
  std::vector<std::string> ids;
};

class TransactionManager final : public services::TransactionManager, public PoolRelease {
 public:
  // env and chain must outlive the pool; chain's balance manager is the one the pool keeps the
  // locked lists of.
  TransactionManager(const TxEnv& env, Chain& chain, PoolEnv pool = {});
  ~TransactionManager() override;
  TransactionManager(const TransactionManager&) = delete;
  TransactionManager& operator=(const TransactionManager&) = delete;

  Error AddTx(TxRef tx) override;
  void AddTxs(const std::vector<TxRef>& txs);
  bool AddTxSignal(const TxRef& tx);
  bool CheckEnableAddTx(TxItr& tx);
  std::pair<bool, Error> CheckNonce(TxItr& tx);
  Error CheckNotspend(const TransactionRatio& e);
  // A token payment, new order or swap step whose sender's spendable amount of what it gives
  // (stored less pending less locked) cannot cover it: ERROR_token_not_enough or
  // ERROR_not_enough. Admission and the drain refuse it: every producer would pack it and every
  // importer refuse the block.
  Error CheckTokenFunds(TxItr& tx);
  Error CheckNFT(const TransactionRatio& e);
  Error CheckContract(const TransactionRatio& e);
  bool CheckAddrValueBig(const TransactionRatio& e);
  void CheckDomain(TxItr& tx);
  UnpackedTransaction& GetUnpackedTransaction() { return *unpackedTransaction; }
  // What the balance queries take off for the pool's pending token amounts.
  PendingTokenAmount PendingTokens();
  bool ExistTxByAddrTxid(TxItr& tx) override { return unpackedTransaction->ExistTxByAddrTxid(tx); }
  void DelTx(const std::vector<TxRef>& txs);
  void CleanIxOvertime(uint64_t height);

  // Block packing: the pool's transactions for a block at height after the given unconfirmed
  // blocks. The reward transaction and the swap orders that go before them count in the totals.
  // A candidate that filter refuses is left out and leaves the pool with the rest of its
  // sender's queue, so that one bad transaction costs no block.
  PackageResult Package(const TxRef& reward, std::span<const TxRef> swapOrders, uint64_t height,
                        const std::vector<UnconfirmedBlock>& blocks, int64_t createBlockTime,
                        PackFilter* filter = nullptr);
  PackageResult Package_Old(const TxRef& reward, std::span<const TxRef> swapOrders, uint64_t height,
                            const std::vector<UnconfirmedBlock>& blocks, int64_t createBlockTime);
  Error checkFreeGasTxCount(const std::vector<TxRef>& candidates, TxItr& tx);

  bool AddTxLimit(TxItr& tx);
  void DelTxLimit(TxItr& tx) override;
  void DelCacheTx(const std::string& key) override;
  void DelCacheTxAndLimit(const std::string& key, TxItr& tx);
  void DelLockTx(TxItr& tx) override;

  // Moves what the temporary list holds into the queues, per sender in nonce order; a
  // transaction whose nonce is ahead is held until its predecessor is queued or its lock height
  // passes. Runs on one task at a time.
  void DrainTempTx();
  size_t TempTxLen() const;
  // Held back for a missing predecessor.
  size_t HeldLen() const;
  cache::TransCache& TransCache() { return *transCache_; }

 private:
  void KickDrain();
  void RunDrain();
  // The drain's end for an entry it does not queue: it leaves the pool and gives back what it
  // took at admission.
  void DropEntry(const TransactionRatioRef& e, std::string_view why);
  Error CheckReplay(TxItr& tx, const AddressCoin& sender, std::string_view digest);
  Error CheckQueued(const TransactionRatio& e);
  // Takes the held entry with that id out; true when there was one.
  bool ReleaseHeld(std::string_view id);
  PackageResult package(const TxRef& reward, std::span<const TxRef> swapOrders, uint64_t height,
                        const std::vector<UnconfirmedBlock>& blocks, int64_t createBlockTime,
                        bool old, PackFilter* filter);

  const TxEnv& env_;
  Chain& chain_;
  PoolEnv pool_;
  std::unique_ptr<cache::TransCache> ownCache_;
  std::unique_ptr<rpc::limiter::ReqLimiter> ownLimiter_;
  std::unique_ptr<TxCheck> ownGate_;
  cache::TransCache* transCache_;
  rpc::limiter::ReqLimiter* limiter_;
  TxCheck* gate_;

 public:
  SyncMap<std::string, std::any> unpackedNonceDiscontinuity;
  std::unique_ptr<UnpackedTransaction> unpackedTransaction;
  mutable std::shared_mutex tempTxLock;
  std::list<TransactionRatio> tempTx;  // guarded by tempTxLock
  utils::Chan<bool> tempTxsignal{kTempTxSignalCapacity};
  SyncMap<std::string, std::any> checkedTxCache;

 private:
  std::mutex addtxlock;
  std::mutex txLimitLock;
  // The drain's own: one task at a time, and its held entries per sender and nonce.
  std::atomic<bool> draining_{false};
  std::mutex drainMu_;
  mutable std::mutex heldMu_;
  std::map<std::string, std::multimap<BigInt, TransactionRatioRef>> held_;  // guarded by heldMu_
};

class CheckQueue;
class OrderBook;
// Drops every cached swap order of the book whose lock height is at or below height, in one walk.
void CleanOrderBookSwapCache(OrderBook& book, uint64_t height);
// A transaction multicast by a peer (message 10208): its record is decoded with the node's
// registry and handed to the check queue, whose worker offers it to the pool.
Error RecvMulticastTransaction(const TxEnv& env, CheckQueue& queue, const std::string& content);

}  // namespace wuzo_chain::mining
