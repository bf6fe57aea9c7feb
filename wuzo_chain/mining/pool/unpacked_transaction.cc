/*
 * Keeps the pending transactions in one queue per sender, together with running totals of the
 * token amounts they hold per token and address. AddTx appends to a queue and then adds the token
 * amounts; DelTx and CleanOverTimeTx undo both and return the cache entry and limiter weight
 * through PoolRelease. Nonces are not checked here, so the caller must add a sender's transactions
 * in nonce order. queuesMu_ covers changes to which queues exist, each queue has its own lock for
 * its contents, and tokensMu_ covers the token totals.
 */
#include "wuzo_chain/mining/pool/unpacked_transaction.h"

#include <algorithm>

#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

std::string KeyOf(const AddressCoin& a) {
  const auto& b = a.Bytes();
  return std::string(b.begin(), b.end());
}

// Gas per byte scaled by 100000000 and rounded down: gas 3 over 7 bytes gives 42857142. A size of
// zero gives zero instead of a division by zero.
BigInt RatioOf(uint64_t gas, uint64_t size) {
  if (size == 0) return BigInt();
  return BigInt::FloorQuo(BigInt::FromUint64(gas) * BigInt::FromUint64(100000000),
                          BigInt::FromUint64(size));
}

}  // namespace

// The pool stores and tests its cache entries under this key and the queues release them under it,
// so its form has to stay the same for both.
std::string TransCacheKey(std::string_view id) {
  std::string key(cfg::DBKEY_Block_tx);
  key.append(id);
  return key;
}

std::string AddrTokenKey(std::string_view tokenId, const AddressCoin& addr) {
  std::string key(cfg::DBKEY_token_addr_frozen_value);
  key.append(tokenId);
  key.append(KeyOf(addr));
  return key;
}

// ---- TransactionsRatio

TransactionsRatio::TransactionsRatio(TransactionRatioRef first)
    : size(first->size),
      gas(first->gas),
      Ratio(first->Ratio),
      spend(first->spend),
      spendLock(first->spendLock),
      gasUsed(first->gasUsed) {
  // The totals above are copied from the entry before this move empties the pointer.
  trs.push_back(std::move(first));
}

size_t TransactionsRatio::TrsLen() const {
  std::shared_lock l(lock);
  return trs.size();
}

// Returns a copy of the list, so a caller can walk it without the lock and even delete from the
// queue meanwhile. An entry in the copy may already have left the queue.
std::vector<TransactionRatioRef> TransactionsRatio::GetTrs() const {
  std::shared_lock l(lock);
  return trs;
}

bool TransactionsRatio::FindTxByHash(std::string_view id) const {
  std::shared_lock l(lock);
  return std::any_of(trs.begin(), trs.end(), [&](const auto& e) { return e->tx->GetHash() == id; });
}

bool TransactionsRatio::FindDigest(std::string_view digest) const {
  std::shared_lock l(lock);
  return std::any_of(trs.begin(), trs.end(), [&](const auto& e) { return e->digest == digest; });
}

// The last entry stands for the highest nonce because entries are appended in nonce order. An
// empty queue gives zero, which CheckNonce reads as nothing pending.
BigInt TransactionsRatio::GetNonce() const {
  std::shared_lock l(lock);
  if (trs.empty() || trs.back()->tx->GetVin().empty()) return BigInt();
  return trs.back()->tx->GetVin()[0].Nonce;
}

bool TransactionsRatio::DelTx(std::string_view id) {
  std::unique_lock l(lock);
  auto it =
      std::find_if(trs.begin(), trs.end(), [&](const auto& e) { return e->tx->GetHash() == id; });
  if (it == trs.end()) return false;
  // The totals are reduced before the erase, which may free the entry this reference points to.
  const TransactionRatio& e = **it;
  gas -= e.gas;
  size -= e.size;
  spend -= e.spend;
  spendLock -= e.spendLock;
  gasUsed -= e.gasUsed;
  trs.erase(it);
  return true;
}

// Both limits are tested before any total changes, so a refused entry leaves the queue as it was.
// A total size of exactly kQueueMaxSize is still accepted.
bool TransactionsRatio::TryAppend(TransactionRatioRef e) {
  std::unique_lock l(lock);
  if (trs.size() >= kQueueMaxEntries || e->size + size > kQueueMaxSize) return false;
  gas += e->gas;
  size += e->size;
  spend += e->spend;
  spendLock += e->spendLock;
  gasUsed += e->gasUsed;
  // The ratio comes from the sums, not from an average of the entries' ratios. Gas 1000 and 3000
  // at 250 bytes each give 4000 over 500, which is 800000000.
  Ratio = RatioOf(gas, size);
  trs.push_back(std::move(e));
  return true;
}

// Each getter locks for itself, so values from two calls can lie on either side of an append.
uint64_t TransactionsRatio::Size() const {
  std::shared_lock l(lock);
  return size;
}
uint64_t TransactionsRatio::Gas() const {
  std::shared_lock l(lock);
  return gas;
}
uint64_t TransactionsRatio::GasUsed() const {
  std::shared_lock l(lock);
  return gasUsed;
}
uint64_t TransactionsRatio::Spend() const {
  std::shared_lock l(lock);
  return spend;
}
uint64_t TransactionsRatio::SpendLock() const {
  std::shared_lock l(lock);
  return spendLock;
}
BigInt TransactionsRatio::GetRatio() const {
  std::shared_lock l(lock);
  return Ratio;
}

// ---- AddrToken

BigInt UnpackedTransaction::AddrToken::Value() const {
  std::lock_guard l(mu_);
  return value_;
}

void UnpackedTransaction::AddrToken::Add(const BigInt& v) {
  std::lock_guard l(mu_);
  value_ = value_ + v;
}

// True tells the caller that nothing would remain and the total should be deleted; the value is
// then left unchanged. From 100, taking 30 leaves 70 and returns false, while taking 100 returns
// true. Testing first also keeps the subtraction from going below zero.
bool UnpackedTransaction::AddrToken::SubOrEmpty(const TokenAmount& a) {
  std::lock_guard l(mu_);
  if (a.Low64) {
    uint64_t have = value_.Uint64(), take = a.Amount.Uint64();
    if (have <= take) return true;
    value_ = value_ - BigInt::FromUint64(take);
    return false;
  }
  if (value_ <= a.Amount) return true;
  value_ = value_ - a.Amount;
  return false;
}

// ---- UnpackedTransaction

UnpackedTransaction::UnpackedTransaction(const TxEnv& env, PoolRelease& release,
                                         std::function<void(uint64_t)> cleanSwapCache)
    : env_(env), release_(release), cleanSwapCache_(std::move(cleanSwapCache)) {}

AddressCoin UnpackedTransaction::SenderOf(TxItr& tx) {
  if (tx.GetVin().empty()) return AddressCoin();
  return tx.GetVin()[0].GetPukToAddr(env_);
}

bool UnpackedTransaction::AddTx(TransactionRatioRef entry) {
  TxItr& tx = *entry->tx;
  // The queue is filed under the entry's sender, while DelTx derives the key from the first input,
  // so the two have to agree or the transaction cannot be found again.
  std::string key = KeyOf(entry->sender);
  bool appended = true;
  {
    // Held across the lookup and the append. Otherwise a removal could empty the queue and drop it
    // from addrs in between, and the new entry would land in a queue no lookup reaches.
    std::lock_guard l(queuesMu_);
    auto q = addrs.Load(key);
    if (!q) {
      addrs.Store(key, std::make_shared<TransactionsRatio>(entry));
    } else {
      appended = (*q)->TryAppend(entry);
    }
  }
  if (!appended) {
    // A dropped entry must leave nothing behind, or the same transaction offered again after
    // the queue drains would be refused as a duplicate for ever.
    release_.DelLockTx(tx);
    release_.DelTxLimit(tx);
    release_.DelCacheTx(TransCacheKey(tx.GetHash()));
    return false;
  }
  // Done only after a successful append, so a refused transaction leaves no token amount held.
  addTx4TokenPay(tx);
  return true;
}

// False means the transaction was not queued and nothing was released, which leaves the cleanup to
// the caller. The locked-list entry is not touched here; the pool's own DelTx removes it.
bool UnpackedTransaction::DelTx(TxItr& tx) {
  std::string key = KeyOf(SenderOf(tx));
  {
    std::lock_guard l(queuesMu_);
    auto q = addrs.Load(key);
    if (!q || !(*q)->DelTx(tx.GetHash())) return false;
    if ((*q)->TrsLen() == 0) addrs.Delete(key);
  }
  delTx4TokenPay(tx);
  release_.DelCacheTx(TransCacheKey(tx.GetHash()));
  release_.DelTxLimit(tx);
  return true;
}

BigInt UnpackedTransaction::FindAddrNonce(const AddressCoin& addr) const {
  auto q = addrs.Load(KeyOf(addr));
  return q ? (*q)->GetNonce() : BigInt();
}

std::pair<uint64_t, uint64_t> UnpackedTransaction::FindAddrSpend(const AddressCoin& addr) const {
  auto q = addrs.Load(KeyOf(addr));
  if (!q) return {0, 0};
  return {(*q)->Spend(), (*q)->SpendLock()};
}

// A snapshot of which queues exist, taken so that callers can add or delete queues while going
// through it. The queues themselves are shared and can still change.
std::vector<TransactionsRatioRef> UnpackedTransaction::FindTx() const {
  std::vector<TransactionsRatioRef> out;
  addrs.Range([&](const std::string&, const TransactionsRatioRef& q) {
    out.push_back(q);
    return true;
  });
  return out;
}

TransactionsRatioRef UnpackedTransaction::FindQueue(const AddressCoin& addr) const {
  auto q = addrs.Load(KeyOf(addr));
  return q ? *q : nullptr;
}

bool UnpackedTransaction::ExistTxByAddrTxid(TxItr& tx) {
  if (tx.GetVin().empty()) return false;
  auto q = addrs.Load(KeyOf(SenderOf(tx)));
  return q && (*q)->FindTxByHash(tx.GetHash());
}

std::vector<std::string> UnpackedTransaction::CleanOverTimeTx(uint64_t height) {
  std::vector<std::string> ids;
  for (const auto& q : FindTx()) {
    for (const auto& e : q->GetTrs()) {
      TxItr& tx = *e->tx;
      if (tx.GetLockHeight() > height) continue;
      {
        std::lock_guard l(queuesMu_);
        // False means another thread removed the entry after the copy was made. That thread also
        // does the releasing, so going on would return the weight and token amounts twice.
        if (!q->DelTx(tx.GetHash())) continue;
        if (q->TrsLen() == 0) {
          std::string key = KeyOf(e->sender);
          auto cur = addrs.Load(key);
          // The sender may have a newer queue under the same key by now, so the map entry is
          // deleted only if it is still this queue.
          if (cur && *cur == q) addrs.Delete(key);
        }
      }
      delTx4TokenPay(tx);
      ids.push_back(tx.GetHash());
      release_.DelCacheTx(TransCacheKey(tx.GetHash()));
      release_.DelTxLimit(tx);
    }
  }
  // Runs even when no queued transaction expired, because the cached swap orders have lock heights
  // of their own.
  if (cleanSwapCache_) cleanSwapCache_(height);
  return ids;
}

// Narrows the total to 64 bits for the balance queries; PendingTokenAmount returns it in full.
// Both give zero for a token and address with nothing pending.
uint64_t UnpackedTransaction::getTokenFrozenBalance(std::string_view tokenId,
                                                    const AddressCoin& addr) const {
  auto t = addrsToken.Load(AddrTokenKey(tokenId, addr));
  return t ? (*t)->Value().Uint64() : 0;
}

std::vector<TokenAmount> UnpackedTransaction::TokenAmountsOf(TxItr& tx, bool removal) {
  // A type that reports its own amounts takes precedence over the class switch, and it is asked
  // separately for what to add and what to remove.
  if (auto* p = dynamic_cast<PendingTokenTx*>(&tx)) {
    return removal ? p->PendingTokenRemove(env_) : p->PendingTokenAdd(env_);
  }
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_token_payment: {
      auto* t = dynamic_cast<TxTokenPay*>(&tx);
      // The amount is charged to the address of the first token input, so without one there is
      // nobody to charge. Outputs of 30 and 12 hold 42 for that address.
      if (!t || t->Token_Vin.empty()) return {};
      BigInt sum;
      uint64_t sum64 = 0;
      for (const auto& v : t->Token_Vout) {
        sum = sum + BigInt::FromUint64(v.Value);
        sum64 += v.Value;
      }
      // A removal takes the sum as a 64-bit amount and compares the low 64 bits.
      return {{t->Token_txid, t->Token_Vin[0].GetPukToAddr(env_),
               removal ? BigInt::FromUint64(sum64) : sum, true}};
    }
    case cfg::Wallet_tx_type_token_new_order: {
      auto* t = dynamic_cast<TxTokenNewOrder*>(&tx);
      if (!t) return {};
      AddressCoin owner = t->TokenVin.GetPukToAddr(env_);
      // An order holds the side it gives away: a buy order holds its B amount, a sell order its A
      // amount.
      if (t->Buy) return {{t->TokenBID, owner, t->TokenBAmount, false}};
      return {{t->TokenAID, owner, t->TokenAAmount, false}};
    }
    default:
      return {};
  }
}

void UnpackedTransaction::addTx4TokenPay(TxItr& tx) { AddTokenAmounts(TokenAmountsOf(tx, false)); }

void UnpackedTransaction::delTx4TokenPay(TxItr& tx) {
  ReleaseTokenAmounts(TokenAmountsOf(tx, true));
}

BigInt UnpackedTransaction::PendingTokenAmount(std::string_view tokenId,
                                               const AddressCoin& addr) const {
  auto t = addrsToken.Load(AddrTokenKey(tokenId, addr));
  return t ? (*t)->Value() : BigInt();
}

void UnpackedTransaction::AddTokenAmounts(const std::vector<TokenAmount>& amounts) {
  if (amounts.empty()) return;
  std::lock_guard l(tokensMu_);
  for (const auto& a : amounts) {
    auto fresh = std::make_shared<AddrToken>(a.TokenId, a.Addr, a.Amount);
    auto [t, existed] = addrsToken.LoadOrStore(AddrTokenKey(a.TokenId, a.Addr), fresh);
    // A total created just now already starts at this amount, so adding again would count it
    // twice. With 30 already pending, an amount of 12 makes 42.
    if (existed) t->Add(a.Amount);
  }
}

void UnpackedTransaction::ReleaseTokenAmounts(const std::vector<TokenAmount>& amounts) {
  if (amounts.empty()) return;
  // Keeps the subtraction and the deletion together. An amount added between them would otherwise
  // vanish along with the deleted total.
  std::lock_guard l(tokensMu_);
  for (const auto& a : amounts) {
    std::string key = AddrTokenKey(a.TokenId, a.Addr);
    auto t = addrsToken.Load(key);
    if (!t) continue;
    if ((*t)->SubOrEmpty(a)) addrsToken.Delete(key);
  }
}

}  // namespace wuzo_chain::mining
