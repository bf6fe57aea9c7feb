#pragma once

// The swap pool: a node's open two-step swap offers. It admits the offers that reach the node
// after a fixed chain of checks, puts up what each offers as pending, stores the offers so that
// a restart rebuilds them, counts the receiver steps of counted blocks against their offers, and
// drops an offer once nothing is left of it or, when asked, once its lock height has passed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/cache/cache.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/rpc/limiter/limiter.h"

namespace wuzo_chain::mining {

class Chain;

inline constexpr int CheckSwap_Surplus = 1;
inline constexpr int CheckSwap_Lockheight = 2;

extern const Error ErrOutOfMemory;     // "out of memory"
extern const Error ErrTxLimited;       // "tx limited"
extern const Error ErrCacheTxExisted;  // "cache tx existed"
// "swap offer of nothing": an offer whose AmountOut or AmountIn is not above zero.
extern const Error ErrSwapOfferOfNothing;
// "swap lock height too far ahead": an offer kept longer than kSwapLockAheadMax blocks.
extern const Error ErrSwapLockTooFarAhead;
// "swap pool full": the promoter's offers, or all offers, at their bound.
extern const Error ErrSwapPoolFull;

// How far above the current height an offer's lock height may lie: an offer is kept, and
// rebuilt at every start, until its lock height passes.
inline constexpr uint64_t kSwapLockAheadMax = 86'400;
inline constexpr size_t kSwapOffersPerPromoterMax = 64;
inline constexpr size_t kSwapOffersMax = 10'000;

// The swap record of an offer (01 30 + promoter id): the ids of its counted receiver steps, 40
// bytes each, the last piece shorter when the stored length is not a multiple of 40.
Result<std::vector<std::string>> LoadSwapTxRecord(const LevelDB& temp, std::string_view promoterId);
Error StoreSwapTxRecord(LevelDB& temp, std::string_view promoterId, std::string_view receiverId);

struct SwapTransaction {
  std::shared_ptr<TxSwap> Tx;
  std::vector<std::shared_ptr<TxSwap>> Linked;
  // AmountOut less the linked steps' destination amounts; may fall below zero.
  BigInt Surplus;

  bool isSurplus() const { return Surplus.Sign() > 0; }
  nlohmann::json GetVOJSON(const TxEnv& env) const;
};

struct SwapTransaction_V0 {
  nlohmann::json Tx;
  std::vector<nlohmann::json> Linked;
  std::string Surplus;
};
void to_json(nlohmann::json& j, const SwapTransaction_V0& v);

// The pending token amounts (01 2D + token id + address; the empty id is the base coin) that the
// pool's offers put up and release; the pending pool of the chain keeps them beside its own.
class SwapPendingTokens {
 public:
  virtual ~SwapPendingTokens() = default;
  virtual void Add(std::string_view tokenId, const AddressCoin& addr, const BigInt& amount) = 0;
  // An entry not above amount goes.
  virtual void Release(std::string_view tokenId, const AddressCoin& addr, const BigInt& amount) = 0;
  virtual BigInt Amount(std::string_view tokenId, const AddressCoin& addr) = 0;
};

// The pool's own table, until a pending pool takes the amounts.
class SwapPendingTable final : public SwapPendingTokens {
 public:
  void Add(std::string_view tokenId, const AddressCoin& addr, const BigInt& amount) override;
  void Release(std::string_view tokenId, const AddressCoin& addr, const BigInt& amount) override;
  BigInt Amount(std::string_view tokenId, const AddressCoin& addr) override;
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, BigInt> amounts_;  // by the 01 2D key
};

// What a pool works with. env, state, cache and limiter must outlive the pool; chain is the
// chain that holds it.
struct SwapPoolDeps {
  const TxEnv* env = nullptr;
  NodeState* state = nullptr;
  cache::TransCache* cache = nullptr;
  rpc::limiter::ReqLimiter* limiter = nullptr;
  services::Chain* chain = nullptr;
  // Null: the token table of the chain's pending pool, or the pool's own table without one.
  std::shared_ptr<SwapPendingTokens> pending;
  // Null: the machine's memory figures.
  std::function<bool()> outOfMemory;
  // The bounds on the offers held, per promoter and in all.
  size_t maxPerPromoter = kSwapOffersPerPromoterMax;
  size_t maxOffers = kSwapOffersMax;
};

class TransactionSwapManager final : public services::TransactionSwapManager {
 public:
  // A pool on its own; Initialize fills it from the stores.
  explicit TransactionSwapManager(SwapPoolDeps deps);

  // Admission of an offer for the given step.
  Error AddTx(TxRef swap, int step) override;
  bool AddTxSignal(std::shared_ptr<TxSwap> tx);
  // Once, before admissions and counting: the stored offers and their counted steps.
  void Initialize();

  std::vector<SwapTransaction> GetSwapPool(int step);
  std::shared_ptr<TxSwap> GetSwapTx(const std::string& id, int step);
  std::optional<SwapTransaction> GetSwapSwapTransaction(const std::string& id);

  // Counts one receiver step of a counted block against offer promoterId.
  void UpdateSwapPoolStatus(const std::string& promoterId, std::shared_ptr<TxSwap> recv);
  // Takes the write lock.
  void CheckAndDeltx(const std::string& promoterId, int bits);
  Error StoreSwapTxRecord(const std::string& promoterId, const std::string& receiverId);
  Result<std::vector<std::string>> LoadSwapTxRecord(const std::string& promoterId);

  int64_t Count() const { return count.load(); }
  SwapPendingTokens& Pending() { return *pending_; }
  // The pending amounts as the balance queries read them.
  PendingTokenAmount PendingAmount();

 private:
  Error checkTx(TxSwap& tx, int step);
  // Room for one more offer of tx's promoter, made by dropping expired offers when needed.
  Error roomFor(const TxSwap& tx);
  Error storeProm(TxSwap& tx);
  void InitSwap(const std::string& promoterId, TxSwap& recv);
  void addLinked(const std::string& promoterId, const std::vector<std::shared_ptr<TxSwap>>& recv);
  void checkAndDeltxLocked(const std::string& promoterId, int bits);
  void delTx(const std::string& promoterId);
  void initializeDB();
  void initializeFrozen();
  std::vector<std::shared_ptr<TxSwap>> loadLinked(const std::string& promoterId);
  std::shared_ptr<SwapTransaction> find(const std::string& promoterId);
  uint64_t currentHeight();
  void giveBack(uint64_t gasUsed);

  SwapPoolDeps deps_;
  std::shared_ptr<SwapPendingTokens> pending_;

  // A concurrent map: read without locker; the entries' contents change under locker.
  std::mutex poolMu_;
  std::map<std::string, std::shared_ptr<SwapTransaction>> swapTxPool;
  // The offers whose pending amount this pool put up, by id; guarded by poolMu_.
  std::set<std::string> ownPending_;
  std::atomic<int64_t> count{0};
  std::shared_mutex locker;
  std::map<std::string, std::shared_ptr<TxSwap>> promoterPool;  // guarded by locker
  // The offers held per promoter key; guarded by locker.
  std::map<std::string, size_t> perPromoter_;
  // Serialises the duplicate, funds and store checks of the node's admissions.
  std::mutex addswaptxlock;
};

// The swap pool of the chain env's transaction model stands for; null when it has none.
TransactionSwapManager* ChainSwapPool(const TxEnv& env);

// Makes chain's swap pool over deps (its chain member set to chain), attaches it and rebuilds it
// from the stores. Call once at start-up, after the stores are open and the chain's height is
// known, before offers are admitted or blocks counted.
std::shared_ptr<TransactionSwapManager> AttachSwapPool(Chain& chain, SwapPoolDeps deps);

// The receiver of a multicast offer (20322): decodes the content and queues it for the swap
// checks; the decoder's error, or ErrTxTypeError for another class.
class CheckQueue;
Error ReceiveMulticastSwap(CheckQueue& queue, const std::string& content);

}  // namespace wuzo_chain::mining
