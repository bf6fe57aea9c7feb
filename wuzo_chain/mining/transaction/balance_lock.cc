/*
 * Holds locked transactions grouped by the address of their first input, with a running sum of
 * what they spend. CacheTxLock finds or creates a TxList for a sender and drops it once it is
 * empty; the list does the counting. mu_ guards the map and a list's own Lock guards its contents,
 * taken in that order where both are held. Queries fetch a shared pointer to the list under mu_
 * and then read it without that lock, so the list outlives its removal from the map.
 */
#include "wuzo_chain/mining/transaction/balance_lock.h"

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"

namespace wuzo_chain::mining {

namespace {

std::string Sender(const TxEnv& env, TxItr& tx) {
  return std::string(utils::Bytes2string(tx.GetVin()[0].GetPukToAddr(env).Bytes()));
}

}  // namespace

// The limit itself still counts as a height: a lock equal to Wallet_frozen_time_min waits for that
// block height, and one above it waits for a block time.
bool CheckFrozenHeightFree(uint64_t lockHeight, uint64_t blockHeight, int64_t blockTime) {
  if (lockHeight > config::Wallet_frozen_time_min) {
    return static_cast<int64_t>(lockHeight) <= blockTime;
  }
  return lockHeight <= blockHeight;
}

void TxList::AddTx(TxRef tx) {
  std::unique_lock lock(Lock);
  lockNotspendTotal += tx->GetSpend();
  Txs.push_back(std::move(tx));
}

void TxList::DelTx(TxItr& tx) {
  std::unique_lock lock(Lock);
  const std::string& id = tx.GetHash();
  for (auto it = Txs.begin(); it != Txs.end(); ++it) {
    if ((*it)->GetHash() != id) continue;
    // Subtracts the spend of the stored entry, so the sum drops by what AddTx added even if the
    // argument is another object with the same hash.
    lockNotspendTotal -= (*it)->GetSpend();
    Txs.erase(it);
    break;
  }
  if (Txs.empty()) Txs = {};
}

size_t TxList::GetLen() const {
  std::shared_lock lock(Lock);
  return Txs.size();
}

std::pair<uint64_t, uint64_t> TxList::GetLockTotal() const {
  std::shared_lock lock(Lock);
  return {lockNotspendTotal, lockVoteRewardTotal};
}

std::optional<BigInt> TxList::LastNonce() {
  std::unique_lock lock(Lock);
  if (Txs.empty() || Txs.back()->GetVin().empty()) return std::nullopt;
  return Txs.back()->GetVin()[0].Nonce;
}

std::vector<TxRef> TxList::Reached(uint64_t blockHeight, int64_t blockTime) {
  std::unique_lock lock(Lock);
  std::vector<TxRef> out;
  for (const auto& t : Txs) {
    if (CheckFrozenHeightFree(t->GetLockHeight(), blockHeight, blockTime)) out.push_back(t);
  }
  return out;
}

std::shared_ptr<TxList> CacheTxLock::Find(const AddressCoin& addr) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(std::string(utils::Bytes2string(addr.Bytes())));
  return it == lists_.end() ? nullptr : it->second;
}

BigInt CacheTxLock::FindNonce(const LevelDB& temp, const AddressCoin& addr) const {
  std::optional<BigInt> nonce;
  if (auto list = Find(addr)) nonce = list->LastNonce();
  // The newest locked nonce wins even when it is lower than the stored one. An empty list or a
  // nonce of 0 falls through to the store, and a failed read there is logged and becomes 0.
  if (nonce && nonce->Sign() != 0) return *nonce;
  auto stored = GetAddrNonce(temp, addr);
  if (!stored) {
    if (auto* l = quellnet::engine::Log()) l->Info("GetAddrNonce error:%s", stored.error().Text());
    return BigInt();
  }
  return *stored;
}

void CacheTxLock::AddLockTx(const TxEnv& env, TxRef tx) {
  if (!tx || tx->GetVin().empty()) return;
  std::string sender = Sender(env, *tx);
  // Under the map's lock, so that an emptied list is never dropped while a transaction joins it.
  std::lock_guard lock(mu_);
  auto& list = lists_[sender];
  if (!list) list = std::make_shared<TxList>();
  list->AddTx(std::move(tx));
}

void CacheTxLock::DelLockTx(const TxEnv& env, TxItr& tx) {
  if (tx.GetVin().empty()) return;
  std::string sender = Sender(env, tx);
  std::lock_guard lock(mu_);
  auto it = lists_.find(sender);
  if (it == lists_.end()) return;
  it->second->DelTx(tx);
  if (it->second->GetLen() == 0) lists_.erase(it);
}

std::pair<uint64_t, uint64_t> CacheTxLock::FindLockTotalByAddr(const AddressCoin& addr) const {
  auto list = Find(addr);
  return list ? list->GetLockTotal() : std::pair<uint64_t, uint64_t>{0, 0};
}

void CacheTxLock::UnlockByHeight(const TxEnv& env, uint64_t blockHeight, int64_t blockTime) {
  std::vector<std::shared_ptr<TxList>> lists;
  {
    // Copies the pointers and lets go of mu_, because DelLockTx below takes it for itself and may
    // erase entries, which would upset a loop over the map.
    std::lock_guard lock(mu_);
    lists.reserve(lists_.size());
    for (const auto& [_, l] : lists_) lists.push_back(l);
  }
  std::vector<TxRef> reached;
  for (const auto& l : lists) {
    auto r = l->Reached(blockHeight, blockTime);
    reached.insert(reached.end(), r.begin(), r.end());
  }
  for (const auto& t : reached) DelLockTx(env, *t);
}

size_t CacheTxLock::Size() const {
  std::lock_guard lock(mu_);
  return lists_.size();
}

bool TxList::HoldsSignedDigest(std::string_view digest) const {
  std::shared_lock lock(Lock);
  // The digest is recomputed for the entries until one matches, so the cost grows with the
  // sender's list.
  for (const TxRef& tx : Txs) {
    if (tx && !tx->GetVin().empty() && SignedDigestOf(*tx) == digest) return true;
  }
  return false;
}

bool CacheTxLock::HoldsSignedDigest(const AddressCoin& sender, std::string_view digest) const {
  auto list = Find(sender);
  return list && list->HoldsSignedDigest(digest);
}

}  // namespace wuzo_chain::mining
