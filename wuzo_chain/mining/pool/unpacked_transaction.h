#pragma once

// The pool's per-sender pending queues: the transactions admitted and queued that no counted
// block holds yet, with running sums of each sender's size, gas, spend and gas used, and the
// token amounts that pending token-spending transactions tie up.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/mining/state/sync_map.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// A sender's queue holds at most this many entries.
inline constexpr size_t kQueueMaxEntries = 64;
// Nor more bytes than a block, unless one entry alone exceeds it.
inline constexpr uint64_t kQueueMaxSize = 0x200000;

// One pool entry, its figures measured once at admission.
struct TransactionRatio {
  TxRef tx;
  uint64_t size = 0;
  uint64_t gas = 0;
  BigInt Ratio;
  uint64_t spend = 0;
  uint64_t spendLock = 0;
  uint64_t gasUsed = 0;
  // The address of the first input, and the replay digest of its signed bytes.
  AddressCoin sender;
  std::string digest;
};
using TransactionRatioRef = std::shared_ptr<TransactionRatio>;

// A token amount a pending transaction ties up. Low64 compares a removal on the low 64 bits of
// the recorded value and of the amount; otherwise on the whole numbers.
struct TokenAmount {
  std::string TokenId;
  AddressCoin Addr;
  BigInt Amount;
  bool Low64 = false;
};

// What a token-spending transaction type ties up while it is pending (Add), and what its
// removal releases (Remove), for the types the queues do not know themselves.
class PendingTokenTx {
 public:
  virtual ~PendingTokenTx() = default;
  virtual std::vector<TokenAmount> PendingTokenAdd(const TxEnv& env) = 0;
  virtual std::vector<TokenAmount> PendingTokenRemove(const TxEnv& env) = 0;
};

// What the queues give back to the rest of the pool when an entry leaves or is refused.
class PoolRelease {
 public:
  virtual ~PoolRelease() = default;
  virtual void DelLockTx(TxItr& tx) = 0;
  virtual void DelTxLimit(TxItr& tx) = 0;
  virtual void DelCacheTx(const std::string& key) = 0;
};

// The admitted-transaction cache key of a transaction id.
std::string TransCacheKey(std::string_view id);

class TransactionsRatio {
 public:
  explicit TransactionsRatio(TransactionRatioRef first);

  size_t TrsLen() const;
  std::vector<TransactionRatioRef> GetTrs() const;
  bool FindTxByHash(std::string_view id) const;
  // Whether an entry carries this replay digest.
  bool FindDigest(std::string_view digest) const;
  // The nonce of the newest entry's first input; empty when the queue is.
  BigInt GetNonce() const;
  // Removes the first entry with that id; false when there is none.
  bool DelTx(std::string_view id);
  // Appends unless the queue is full or the entry would take it above its size bound.
  bool TryAppend(TransactionRatioRef e);

  uint64_t Size() const;
  uint64_t Gas() const;
  uint64_t GasUsed() const;
  uint64_t Spend() const;
  uint64_t SpendLock() const;
  BigInt GetRatio() const;
  uint64_t tokenspend() const { return 0; }

 private:
  mutable std::shared_mutex lock;
  std::vector<TransactionRatioRef> trs;
  uint64_t size = 0;
  uint64_t gas = 0;
  BigInt Ratio;
  uint64_t spend = 0;
  uint64_t spendLock = 0;
  uint64_t gasUsed = 0;
};
using TransactionsRatioRef = std::shared_ptr<TransactionsRatio>;

class UnpackedTransaction {
 public:
  // One pending token amount.
  class AddrToken {
   public:
    AddrToken(std::string tokenId, AddressCoin addr, BigInt value)
        : TokenId(std::move(tokenId)), Addr(std::move(addr)), value_(std::move(value)) {}
    const std::string TokenId;
    const AddressCoin Addr;
    BigInt Value() const;
    void Add(const BigInt& v);
    // Subtracts a, or answers true (and leaves the value) when a reaches or exceeds it.
    bool SubOrEmpty(const TokenAmount& a);

   private:
    // The pool and the swap pool change one amount from their own tasks.
    mutable std::mutex mu_;
    BigInt value_;
  };
  using AddrTokenRef = std::shared_ptr<AddrToken>;

  // The release must outlive the queues; cleanSwapCache, when set, expires the order book's
  // cached swap orders at a height.
  UnpackedTransaction(const TxEnv& env, PoolRelease& release,
                      std::function<void(uint64_t)> cleanSwapCache = {});
  UnpackedTransaction(const UnpackedTransaction&) = delete;
  UnpackedTransaction& operator=(const UnpackedTransaction&) = delete;

  // False when the sender's queue refused the entry: its lock, limiter weight and cache entry
  // are given back.
  bool AddTx(TransactionRatioRef entry);
  // False, changing nothing, unless tx was queued.
  bool DelTx(TxItr& tx);
  BigInt FindAddrNonce(const AddressCoin& addr) const;
  std::pair<uint64_t, uint64_t> FindAddrSpend(const AddressCoin& addr) const;
  std::vector<TransactionsRatioRef> FindTx() const;
  TransactionsRatioRef FindQueue(const AddressCoin& addr) const;
  bool ExistTxByAddrTxid(TxItr& tx);
  std::vector<std::string> CleanOverTimeTx(uint64_t height);
  uint64_t getTokenFrozenBalance(std::string_view tokenId, const AddressCoin& addr) const;
  void addTx4TokenPay(TxItr& tx);
  void delTx4TokenPay(TxItr& tx);
  // The same amounts one by one, for the swap pool's offers and steps, which share this table.
  void AddTokenAmounts(const std::vector<TokenAmount>& amounts);
  void ReleaseTokenAmounts(const std::vector<TokenAmount>& amounts);
  BigInt PendingTokenAmount(std::string_view tokenId, const AddressCoin& addr) const;
  size_t TokenEntries() const { return addrsToken.Size(); }

 private:
  AddressCoin SenderOf(TxItr& tx);
  // The token payment and the new order tie up their amounts; other types through
  // PendingTokenTx.
  std::vector<TokenAmount> TokenAmountsOf(TxItr& tx, bool removal);

  const TxEnv& env_;
  PoolRelease& release_;
  std::function<void(uint64_t)> cleanSwapCache_;
  // Creating, appending to and removing a queue are one step against each other.
  std::mutex queuesMu_;
  SyncMap<std::string, TransactionsRatioRef> addrs;
  // A removal that empties an amount and an addition to it are one step against each other.
  std::mutex tokensMu_;
  SyncMap<std::string, AddrTokenRef> addrsToken;
};

// 01 2D, the token id, the address bytes.
std::string AddrTokenKey(std::string_view tokenId, const AddressCoin& addr);

}  // namespace wuzo_chain::mining
