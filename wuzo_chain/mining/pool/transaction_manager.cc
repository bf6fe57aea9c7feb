/*
 * Decides which transactions enter the pool, supplies the checks applied before one is queued, and
 * takes transactions out again. AddTx runs the refusals in sequence, then caches the encoded
 * transaction and hands an entry to AddTxSignal, which puts it on tempTx for the drain. Admission
 * takes a limiter weight, a cache entry and a place in the locked list, so a path that removes a
 * transaction has to account for what it took. addtxlock makes the duplicate test and the
 * insertion one step, and it is taken before tempTxLock, heldMu_ and txLimitLock.
 */
#include "wuzo_chain/mining/pool/transaction_manager.h"

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "utils/time_token.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/exchange/order_book.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_check_queue.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_nft.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Wrap;

// CheckNonce gives this one when the nonce lies too far beyond the stored nonce, and
// ErrUnpackedTooMore when the sender's queue is already full.
const Error ErrTxCountLimited = Error::New("tx count limited");
const Error ErrUnpackedTooMore = Error::New("unpackedTransaction too more");
const Error ErrNonceTooSmall = Error::New("nonce too small");
const Error ErrTxReplayed = Error::New("tx replayed");
const Error ErrTxWithoutInput = Error::New("tx without input");

namespace {

// The result can be null, which is why callers test it before logging.
quellnet::engine::LeveledLogger* L() { return quellnet::engine::Log(); }

// The raw address bytes serve as the key of held_, so lookups and insertions there have to use the
// same form.
std::string AddrBytesManager(const AddressCoin& a) {
  const auto& b = a.Bytes();
  return std::string(b.begin(), b.end());
}

}  // namespace

// The raw pointers transCache_, limiter_ and gate_ are what the methods use; the own* members only
// keep alive what the pool had to make itself. A caller that passes no RpcReqLimiter gets an empty
// limiter, so AddTxLimit lets through just the mining class, which bypasses it.
TransactionManager::TransactionManager(const TxEnv& env, Chain& chain, PoolEnv pool)
    : env_(env), chain_(chain), pool_(std::move(pool)) {
  if (!pool_.TransCache) ownCache_ = std::make_unique<cache::TransCache>();
  if (!pool_.RpcReqLimiter) ownLimiter_ = std::make_unique<rpc::limiter::ReqLimiter>();
  if (!pool_.TxCheckCond) ownGate_ = std::make_unique<TxCheck>();
  transCache_ = pool_.TransCache ? pool_.TransCache : ownCache_.get();
  limiter_ = pool_.RpcReqLimiter ? pool_.RpcReqLimiter : ownLimiter_.get();
  gate_ = pool_.TxCheckCond ? pool_.TxCheckCond : ownGate_.get();
  // The queues call back into this object through PoolRelease to return weights and cache entries,
  // so the limiter and cache pointers are set before they are built.
  unpackedTransaction = std::make_unique<UnpackedTransaction>(env_, *this, pool_.CleanSwapCache);
}

TransactionManager::~TransactionManager() = default;

// ---- admission

Error TransactionManager::AddTx(TxRef txp) {
  // Returns before the exit guard exists, since the guard needs a transaction to unlock and a hash
  // to log.
  if (!txp) return ErrTxWithoutInput;
  TxItr& tx = *txp;
  bool admitted = false;
  // A duplicate's original is pending: its locked-list entry is the original's.
  bool duplicate = false;
  std::string hex = utils::Hex(tx.GetHash());
  // Runs on every return below, so a refusal needs no unlock of its own. It is declared before the
  // addtxlock guard and so destroyed after it, which means DelLockTx and the log call run with
  // that mutex already released.
  struct Exit {
    TransactionManager* self;
    TxItr& tx;
    const std::string& hex;
    bool& admitted;
    bool& duplicate;
    ~Exit() {
      if (admitted) return;
      if (!duplicate) self->DelLockTx(tx);
      if (auto* l = L()) l->Warn("TransactionManager AddTx:%s failed", hex);
    }
  } exit{this, tx, hex, admitted, duplicate};

  // The refusals from here down to the limiter have taken no weight yet, so they return without
  // DelTxLimit.
  if (!CheckEnableAddTx(tx)) {
    if (auto* l = L()) l->Error("TransactionManager Disable AddTx:%s ", hex);
    return Error::New("DisableTx");
  }
  if (pool_.OutOfMemory ? pool_.OutOfMemory() : CheckOutOfMemory()) {
    if (auto* l = L()) {
      l->Error("TransactionManager AddTx:%s, CheckOutOfMemory: %d", hex,
               cfg::Wallet_Memory_percentage_max);
    }
    return Error::New("out of memory");
  }
  // The sender is read from input 0 further down, so an empty input list has to be refused first.
  if (tx.GetVin().empty()) return ErrTxWithoutInput;
  if (auto rate = cfg::TxRateMap.find(tx.Class()); rate != cfg::TxRateMap.end()) {
    utils::GetTimeToken(rate->second.N, true);
  }
  auto gasUsed = GetTxGasUsed(env_, tx);
  if (!gasUsed) {
    if (auto* l = L()) {
      l->Error("TransactionManager AddTx:%s, check GasUsed Error: %s", hex, gasUsed.error().Text());
    }
    return Wrap("check gas used", gasUsed.error());
  }
  // LimitWeight reads this value both when the weight is taken and when it is given back. Changing
  // it on an admitted transaction would return a different amount from the one taken.
  tx.SetGasUsed(*gasUsed);
  if (!AddTxLimit(tx)) {
    if (auto* l = L()) {
      l->Error("TransactionManager AddTx:%s, 当前限流器 使用：%d 剩余：%d 交易gasUsed:%d", hex,
               limiter_->Len(std::string(limiter_handletx)),
               limiter_->Surplus(std::string(limiter_handletx)), *gasUsed);
    }
    return Error::New("tx limited");
  }
  // From here on every refusal gives the weight back: a refused transaction never leaves the
  // pool through a block, so a weight it kept would be lost to the limiter for good.
  if (Error err = tx.CheckSign(env_)) {
    DelTxLimit(tx);
    if (auto* l = L()) {
      l->Error("TransactionManager AddTx:%s, Failed to verify transaction signature %s", hex,
               err.Text());
    }
    return Wrap("sign", err);
  }
  if (tx.CheckAddressFrozen(env_)) {
    DelTxLimit(tx);
    if (auto* l = L()) l->Error("TransactionManager AddTx:%s, address is frozen", hex);
    return Error::New("address is frozen");
  }
  if (Error err = tx.CheckAddressBind()) {
    DelTxLimit(tx);
    if (auto* l = L()) l->Error("TransactionManager AddTx:%s, CheckAddressBind", hex);
    return err;
  }
  if (Error err = CheckTokenFunds(tx)) {
    DelTxLimit(tx);
    if (auto* l = L()) l->Error("TransactionManager AddTx:%s, funds: %s", hex, err.Text());
    return err;
  }
  // A refusal here is treated as a second copy of a transaction already known, so the guard leaves
  // the locked-list entry alone.
  if (!WaitCheck(*gate_, env_, tx)) {
    DelTxLimit(tx);
    duplicate = true;
    if (auto* l = L()) {
      l->Error("TransactionManager AddTx:%s, TxCheckCond.WaitCheck,check cache is exist 52", hex);
    }
    return Error::New("check tx existed");
  }
  const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr(env_);
  std::string digest = SignedDigestOf(tx);
  // Held until return, so the cache test, the replay test, the cache insertion and the push onto
  // tempTx form one step. Without it two copies arriving together could both find the cache and
  // the pending lists empty.
  std::lock_guard lock(addtxlock);
  std::string key = TransCacheKey(tx.GetHash());
  if (transCache_->Exists(key)) {
    DelTxLimit(tx);
    duplicate = true;
    if (auto* l = L()) {
      l->Error("TransactionManager AddTx:%s, TxCheckCond.WaitCheck,check cache is exist 65", hex);
    }
    return Error::New("cache tx existed");
  }
  // The cache test above catches an equal id; this one catches a different id over the same signed
  // bytes. Such a refusal is not marked duplicate, so the guard releases this transaction's own
  // locked-list entry.
  if (Error err = CheckReplay(tx, sender, digest)) {
    DelTxLimit(tx);
    if (auto* l = L()) l->Error("TransactionManager AddTx:%s, %s", hex, err.Text());
    return err;
  }
  // Encoding comes before anything is published, so a failure has only the weight to give back.
  auto bytes = tx.Proto();
  if (!bytes) {
    DelTxLimit(tx);
    if (auto* l = L())
      l->Error("TransactionManager AddTx:%s, tx proto fail:%s", hex, bytes.error().Text());
    return Wrap("proto", bytes.error());
  }
  // No refusal follows this point. If the cache reports the key as already present, that is only
  // logged and the transaction still goes to the drain.
  admitted = true;
  if (!transCache_->Set(key, std::any(std::move(*bytes)))) {
    if (auto* l = L()) l->Warn("TransactionManager AddTx:%s, cache set existed", hex);
  }
  AddTxSignal(txp);
  return Error();
}

// Looks for the digest among counted transactions and then in the three places a pending one can
// wait: the sender's queue, tempTx and held_. The caller holds addtxlock, so no other admission
// can add an entry during the search.
Error TransactionManager::CheckReplay(TxItr& tx, const AddressCoin& sender,
                                      std::string_view digest) {
  // An empty digest gives nothing to compare, and matching on it would make unrelated transactions
  // look like replays of each other.
  if (digest.empty()) return Error();
  if (SignedDigestSeenTx(env_, tx, chain_.GetCurrentBlock())) return ErrTxReplayed;
  if (auto q = unpackedTransaction->FindQueue(sender); q && q->FindDigest(digest)) {
    return ErrTxReplayed;
  }
  std::string key = AddrBytesManager(sender);
  {
    std::shared_lock lock(tempTxLock);
    for (const auto& e : tempTx) {
      // tempTx mixes all senders, so the sender is compared too; the queue and held_ are already
      // looked up by sender.
      if (e.digest == digest && e.sender == sender) return ErrTxReplayed;
    }
  }
  std::lock_guard lock(heldMu_);
  if (auto it = held_.find(key); it != held_.end()) {
    for (const auto& [nonce, e] : it->second) {
      if (e->digest == digest) return ErrTxReplayed;
    }
  }
  return Error();
}

void TransactionManager::AddTxs(const std::vector<TxRef>& txs) {
  for (const auto& tx : txs) (void)AddTx(tx);
}

// Copies the figures the queues add up into an entry, so they need not be worked out again from
// the transaction. The entry is on the list before the signal is sent and the drain is kicked, so
// whoever wakes finds it there.
bool TransactionManager::AddTxSignal(const TxRef& tx) {
  TransactionRatio e;
  e.tx = tx;
  e.spend = tx->GetSpend();
  e.size = tx->Serialize().size();
  e.gas = tx->GetGas();
  e.gasUsed = tx->GetGasUsed();
  if (e.size != 0) {
    // Gas per byte scaled by 100000000 and rounded down: gas 1000 over 250 bytes gives 400000000.
    // BigInt is used because the product overflows 64 bits once gas passes about 184 billion. A
    // zero size skips the division.
    e.Ratio = BigInt::FloorQuo(BigInt::FromUint64(e.gas) * BigInt::FromUint64(100000000),
                               BigInt::FromUint64(e.size));
  }
  if (!tx->GetVin().empty()) e.sender = tx->GetVin()[0].GetPukToAddr(env_);
  e.digest = SignedDigestOf(*tx);
  {
    std::unique_lock lock(tempTxLock);
    tempTx.push_back(std::move(e));
  }
  (void)tempTxsignal.TrySend(false);
  KickDrain();
  return true;
}

// Only vote-in and vote-out transactions can be switched off. DisableCommunityTx stops community
// votes, DisableLightTx stops the vote and light types, and without settings everything passes.
bool TransactionManager::CheckEnableAddTx(TxItr& tx) {
  uint64_t cls = tx.Class();
  uint16_t voteType = 0;
  bool vote = false;
  if (cls == cfg::Wallet_tx_type_vote_in) {
    if (auto* v = dynamic_cast<Tx_vote_in*>(&tx)) vote = true, voteType = v->VoteType;
  } else if (cls == cfg::Wallet_tx_type_vote_out) {
    if (auto* v = dynamic_cast<Tx_vote_out*>(&tx)) vote = true, voteType = v->VoteType;
  }
  const auto* s = env_.Settings;
  if (s && s->DisableCommunityTx.load() && vote && voteType == VOTE_TYPE_community) return false;
  if (!s || !s->DisableLightTx.load()) return true;
  if (vote && (voteType == VOTE_TYPE_vote || voteType == VOTE_TYPE_light)) return false;
  return true;
}

// ---- limiter

namespace {
// Deposits and contracts weigh ContractExtraUsed more than their gas; other classes weigh their
// gas alone. Taking and returning share this function so that the two amounts match.
uint64_t LimitWeight(TxItr& tx) {
  uint64_t w = tx.GetGasUsed();
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_deposit_in:
    case cfg::Wallet_tx_type_deposit_out:
    case cfg::Wallet_tx_type_contract:
      w += rpc::limiter::ContractExtraUsed;
      break;
    default:
      break;
  }
  return w;
}
}  // namespace

bool TransactionManager::AddTxLimit(TxItr& tx) {
  std::lock_guard lock(txLimitLock);
  // Mining transactions take no weight, and DelTxLimit skips them likewise. Dropping the exemption
  // on one side only would unbalance the limiter.
  if (tx.Class() == cfg::Wallet_tx_type_mining) return true;
  return limiter_->AllowN(std::string(limiter_handletx), LimitWeight(tx));
}

void TransactionManager::DelTxLimit(TxItr& tx) {
  std::lock_guard lock(txLimitLock);
  if (tx.Class() == cfg::Wallet_tx_type_mining) return;
  (void)limiter_->RecoverN(std::string(limiter_handletx), LimitWeight(tx));
}

// Takes addtxlock, which is not recursive, so code that already holds it must not call this. AddTx
// itself returns only the weight while holding the lock.
void TransactionManager::DelCacheTx(const std::string& key) {
  std::lock_guard lock(addtxlock);
  (void)transCache_->GetAndDel(key);
}

void TransactionManager::DelCacheTxAndLimit(const std::string& key, TxItr& tx) {
  DelCacheTx(key);
  DelTxLimit(tx);
}

void TransactionManager::DelLockTx(TxItr& tx) {
  if (chain_.Balance) chain_.Balance->cacheTxlock.DelLockTx(env_, tx);
}

// ---- the drain's checks

std::pair<bool, Error> TransactionManager::CheckNonce(TxItr& tx) {
  // The pair has three outcomes: true means the nonce is next in line, false with no error means
  // it is ahead and has to wait for a predecessor, and false with an error means refusal. With
  // stored nonce 5 and nothing queued, 6 is next, 8 waits and 5 is too small.
  if (tx.GetVin().empty()) return {false, ErrTxWithoutInput};
  const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr(env_);
  const BigInt& txNonce = tx.GetVin()[0].Nonce;
  BigInt pending = unpackedTransaction->FindAddrNonce(sender);
  if (!env_.LevelTempDB) return {false, cfg::ERROR_db_not_exist};
  auto stored = GetAddrNonce(*env_.LevelTempDB, sender);
  if (!stored) return {false, stored.error()};
  // Zero means the sender has no queue, so counting continues from the stored nonce. Otherwise the
  // last queued nonce decides.
  if (pending.Sign() == 0) pending = *stored;
  // The distance is measured from the stored nonce, not the pending one, which bounds how far
  // ahead a sender can reserve places. An old nonce gives a negative difference and falls through
  // to the too-small case.
  if (txNonce - *stored > BigInt::FromUint64(kQueueMaxEntries)) {
    DelLockTx(tx);
    if (auto* l = L()) {
      l->Warn(
          "CheckNonce: limit max addr tx count address:%s,tx_nonce:%s,db_nonce:%s,pending_nonce:%s",
          sender.B58String(), txNonce.Text(10), stored->Text(10), pending.Text(10));
    }
    return {false, ErrTxCountLimited};
  }
  if (auto q = unpackedTransaction->FindQueue(sender); q && q->TrsLen() >= kQueueMaxEntries) {
    DelLockTx(tx);
    return {false, ErrUnpackedTooMore};
  }
  BigInt next = pending + BigInt::FromUint64(1);
  if (next == txNonce) return {true, Error()};
  std::string hex = utils::Hex(tx.GetHash());
  if (next < txNonce) {
    if (auto* l = L()) {
      l->Warn(
          "CheckNonce: nonce too big hash:%s,address:%s,tx_nonce:%s,db_nonce:%s,pending_nonce:%s",
          hex, sender.B58String(), txNonce.Text(10), stored->Text(10), pending.Text(10));
    }
    return {false, Error()};
  }
  if (auto* l = L()) {
    l->Warn(
        "CheckNonce: nonce too small hash:%s,address:%s,tx_nonce:%s,db_nonce:%s,pending_nonce:%s",
        hex, sender.B58String(), txNonce.Text(10), stored->Text(10), pending.Text(10));
  }
  return {false, ErrNonceTooSmall};
}

// What the sender already has queued counts against the balance. With 100 spendable and 70 queued,
// a spend of 30 passes and 31 is refused.
Error TransactionManager::CheckNotspend(const TransactionRatio& e) {
  if (!env_.LevelTempDB) return cfg::ERROR_db_not_exist;
  uint64_t pending = unpackedTransaction->FindAddrSpend(e.sender).first;
  uint64_t spendable = GetNotspendByAddrOther(&chain_, *env_.LevelTempDB, e.sender).NotSpend;
  if (spendable >= pending + e.spend) return Error();
  if (auto* l = L()) {
    l->Info("余额不足:%s %s %d<%d+%d", utils::Hex(e.tx->GetHash()), e.sender.B58String(), spendable,
            pending, e.spend);
  }
  return cfg::ERROR_not_enough;
}

// Classes not listed here carry no token check and pass, as do a payment or order whose class has
// no controller. Passing PendingTokens makes a swap compete with amounts that queued transactions
// already hold.
Error TransactionManager::CheckTokenFunds(TxItr& tx) {
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_token_payment:
    case cfg::Wallet_tx_type_token_new_order: {
      auto ctrl = GetTransactionCtrl(tx.Class(), env_.Registry);
      return ctrl ? ctrl->CheckMultiplePayments(tx) : Error();
    }
    case cfg::Wallet_tx_type_swap: {
      // A step's sender is its receiver, who pays the deal, and its gas too when the deal is
      // in the base coin.
      auto* s = dynamic_cast<TxSwap*>(&tx);
      if (!s) return cfg::ERROR_params_fail;
      // A missing deal amount counts as zero. In the base coin, a deal of 500 with gas 10 has to
      // be covered by 510.
      BigInt amount = s->AmountDeal.value_or(BigInt());
      if (s->TokenTxidIn.empty()) amount = amount + BigInt::FromUint64(s->GetGas());
      auto r = getAndCheckNotSpendAndLockedBalance(env_, s->TokenTxidIn, s->ReceiverAddr(env_),
                                                   amount, PendingTokens());
      return r ? Error() : r.error();
    }
    default:
      return Error();
  }
}

// Ownership is judged by the stored state alone, not by transfers still pending. Without a state
// database every transaction passes.
Error TransactionManager::CheckNFT(const TransactionRatio& e) {
  if (!env_.LevelTempDB) return Error();
  auto owns = [&](std::string_view id, const AddressCoin& who) -> Error {
    auto owner = FindNFTOwner(*env_.LevelTempDB, id);
    if (!owner) return owner.error();
    return *owner == who ? Error() : cfg::ERROR_tx_nft_not_our_own;
  };
  TxItr& tx = *e.tx;
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_nft: {
      auto* t = dynamic_cast<Tx_nft*>(&tx);
      // An entry without an id names no existing item, so there is no owner to compare.
      if (!t || t->NFT_ID.empty()) return Error();
      return owns(t->NFT_ID, e.sender);
    }
    case cfg::Wallet_tx_type_nft_exchange: {
      auto* t = dynamic_cast<Tx_nft_exchange*>(&tx);
      if (!t) return Error();
      // Both sides must still own what they give: the sender the sponsor's item, and the named
      // recipient address the other one.
      if (Error err = owns(t->NFT_ID_Sponsor, e.sender)) return err;
      return owns(t->NFT_ID_Recipient, t->NFT_Recipient_addr);
    }
    case cfg::Wallet_tx_type_nft_destroy: {
      auto* t = dynamic_cast<Tx_nft_destroy*>(&tx);
      if (!t) return Error();
      return owns(t->NFT_ID, e.sender);
    }
    default:
      return Error();
  }
}

// Only the success or failure of the pre-execution is used. Other classes, and a node without a
// contract service, pass untested.
Error TransactionManager::CheckContract(const TransactionRatio& e) {
  if (e.tx->Class() != cfg::Wallet_tx_type_contract || !env_.Exec) return Error();
  auto r = env_.Exec->PreExecNew(*e.tx);
  return r ? Error() : r.error();
}

// One flagged input address is enough for true; without a state database the answer is false.
bool TransactionManager::CheckAddrValueBig(const TransactionRatio& e) {
  if (!env_.LevelTempDB) return false;
  for (auto& in : e.tx->GetVin()) {
    if (GetAddrValueBig(*env_.LevelTempDB, in.GetPukToAddr(env_))) return true;
  }
  return false;
}

void TransactionManager::CheckDomain(TxItr& tx) { (void)tx.CheckDomain(env_); }

PendingTokenAmount TransactionManager::PendingTokens() {
  // The callable keeps a bare pointer to the queues, so it must not outlive the pool.
  return [q = unpackedTransaction.get()](std::string_view tokenId, const AddressCoin& addr) {
    return q->getTokenFrozenBalance(tokenId, addr);
  };
}

Error RecvMulticastTransaction(const TxEnv& env, CheckQueue& queue, const std::string& content) {
  auto tx = ParseTxBaseProto(0, &content, env.Registry);
  if (!tx) return tx.error();
  if (!*tx) return ErrTxWithoutInput;
  // The id a peer sends is its claim; the pool keys every table by the id of the content.
  (*tx)->GetHash().clear();
  (*tx)->BuildHash();
  if (!queue.Put(*tx)) return Error::New("check queue stopped");
  return Error();
}

void CleanOrderBookSwapCache(OrderBook& book, uint64_t height) {
  book.RangeTxCache([&](const std::string&, const TxRef& swap, bool) {
    // Deletes from inside the walk, so RangeTxCache has to tolerate an entry leaving while its
    // callback runs. The callback returns true to continue to the next order.
    if (swap && swap->GetLockHeight() <= height) book.DelTxCache(swap);
    return true;
  });
}

// ---- removal

void TransactionManager::DelTx(const std::vector<TxRef>& txs) {
  // The markers go in one delete: each alone took the store's lock and copied its key twice.
  std::vector<std::string> markers;
  if (env_.LevelDB) markers.reserve(txs.size());
  for (const auto& txp : txs) {
    if (!txp) continue;
    TxItr& tx = *txp;
    const std::string& id = tx.GetHash();
    unpackedNonceDiscontinuity.Delete(id);
    // Taken before the queue is tried, because a held entry has not reached a queue but did take a
    // weight at admission.
    bool held = ReleaseHeld(id);
    // Only a queued transaction holds token amounts; the queue gives back its cache entry and
    // weight itself.
    if (!unpackedTransaction->DelTx(tx)) {
      DelCacheTx(TransCacheKey(id));
      // A transaction that was neither queued nor held may have arrived in a block without passing
      // through this pool. Returning a weight for it could give the limiter more than was taken.
      if (held) DelTxLimit(tx);
    }
    if (env_.LevelDB) {
      std::string& marker = markers.emplace_back(cfg::DB_PRE_Tx_Not_Import);
      marker.append(id);
    }
    DelLockTx(tx);
  }
  if (!markers.empty()) (void)env_.LevelDB->Del(markers);
}

// Does nothing until a highest block is known. At height 100 an entry with lock height 100 expires
// and one with 101 stays.
void TransactionManager::CleanIxOvertime(uint64_t height) {
  if (chain_.HighestBlock.load() == 0) return;
  // The queues have already returned the cache entries and weights of these ids, so only the
  // discontinuity record is left to clear.
  for (const auto& id : unpackedTransaction->CleanOverTimeTx(height)) {
    unpackedNonceDiscontinuity.Delete(id);
  }
  // Held entries past their lock height can never be queued.
  std::vector<TransactionRatioRef> expired;
  {
    // Expired entries are only collected here and released after the lock is dropped. DelCacheTx
    // takes addtxlock, and AddTx takes heldMu_ while holding addtxlock, so releasing inside this
    // block could deadlock.
    std::lock_guard lock(heldMu_);
    for (auto it = held_.begin(); it != held_.end();) {
      auto& m = it->second;
      for (auto h = m.begin(); h != m.end();) {
        if (h->second->tx->GetLockHeight() <= height) {
          expired.push_back(h->second);
          h = m.erase(h);
        } else {
          ++h;
        }
      }
      // A sender with nothing left held is removed, so held_ does not grow with every address
      // seen.
      it = m.empty() ? held_.erase(it) : std::next(it);
    }
  }
  for (const auto& e : expired) {
    unpackedNonceDiscontinuity.Delete(e->tx->GetHash());
    DelCacheTxAndLimit(TransCacheKey(e->tx->GetHash()), *e->tx);
  }
}

}  // namespace wuzo_chain::mining
