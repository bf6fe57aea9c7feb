// The drain of the pool's temporary list: entries move into their senders' queues in nonce
// order after the per-transaction checks; one whose nonce is ahead waits for its predecessor.

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {
std::string AddrBytesDrain(const AddressCoin& a) {
  const auto& b = a.Bytes();
  return std::string(b.begin(), b.end());
}
}  // namespace

size_t TransactionManager::TempTxLen() const {
  std::shared_lock lock(tempTxLock);
  return tempTx.size();
}

size_t TransactionManager::HeldLen() const {
  std::lock_guard lock(heldMu_);
  size_t n = 0;
  for (const auto& [k, m] : held_) n += m.size();
  return n;
}

void TransactionManager::KickDrain() {
  if (!pool_.Tasks) return;
  bool idle = false;
  if (!draining_.compare_exchange_strong(idle, true)) return;
  if (!pool_.Tasks->Start([this](std::stop_token) { RunDrain(); })) draining_.store(false);
}

void TransactionManager::RunDrain() {
  for (;;) {
    while (tempTxsignal.TryReceive()) {
    }
    DrainTempTx();
    draining_.store(false);
    // An entry appended after the drain took the list found it busy and started nothing.
    if (TempTxLen() == 0) return;
    bool idle = false;
    if (!draining_.compare_exchange_strong(idle, true)) return;
  }
}

bool TransactionManager::ReleaseHeld(std::string_view id) {
  std::lock_guard lock(heldMu_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    for (auto h = it->second.begin(); h != it->second.end(); ++h) {
      if (h->second->tx->GetHash() != id) continue;
      it->second.erase(h);
      if (it->second.empty()) held_.erase(it);
      return true;
    }
  }
  return false;
}

void TransactionManager::DropEntry(const TransactionRatioRef& e, std::string_view why) {
  if (auto* l = quellnet::engine::Log()) {
    l->Warn("TransactionManager drain:%s dropped: %s", utils::Hex(e->tx->GetHash()), why);
  }
  // Still among the held ones, so DelTx gives back what admission took.
  DelTx({e->tx});
}

Error TransactionManager::CheckQueued(const TransactionRatio& e) {
  if (Error err = CheckNotspend(e)) return err;
  if (Error err = CheckTokenFunds(*e.tx)) return err;
  if (Error err = CheckNFT(e)) return err;
  if (Error err = CheckContract(e)) return err;
  if (CheckAddrValueBig(e)) return cfg::ERROR_addr_value_big;
  CheckDomain(*e.tx);
  return Error();
}

void TransactionManager::DrainTempTx() {
  std::lock_guard drain(drainMu_);
  std::vector<std::string> senders;
  {
    // Moved in one step with both locks held, so that admission's replay check sees every entry
    // in the list or among the held ones.
    std::unique_lock lock(tempTxLock);
    std::lock_guard h(heldMu_);
    for (auto& e : tempTx) {
      auto ref = std::make_shared<TransactionRatio>(std::move(e));
      std::string key = AddrBytesDrain(ref->sender);
      if (held_.find(key) == held_.end()) senders.push_back(key);
      BigInt nonce = ref->tx->GetVin().empty() ? BigInt() : ref->tx->GetVin()[0].Nonce;
      held_[key].emplace(std::move(nonce), std::move(ref));
    }
    tempTx.clear();
  }
  // Senders that were waiting get another turn too: a block may have moved their stored nonce.
  {
    std::lock_guard h(heldMu_);
    for (const auto& [key, m] : held_) {
      if (std::find(senders.begin(), senders.end(), key) == senders.end()) senders.push_back(key);
    }
  }
  uint64_t current = chain_.GetCurrentBlock();
  for (const auto& key : senders) {
    for (;;) {
      TransactionRatioRef e;
      {
        std::lock_guard h(heldMu_);
        auto it = held_.find(key);
        if (it == held_.end() || it->second.empty()) break;
        e = it->second.begin()->second;
      }
      TxItr& tx = *e->tx;
      if (tx.CheckLockHeight(current)) {
        DropEntry(e, "lock height passed");
        continue;
      }
      auto [ok, err] = CheckNonce(tx);
      if (!ok && !err) {
        // Ahead of its sender's next nonce: it and every later one wait, as many as a queue
        // holds.
        std::vector<TransactionRatioRef> over;
        {
          std::lock_guard h(heldMu_);
          auto& m = held_[key];
          for (const auto& [n, x] : m) unpackedNonceDiscontinuity.Store(x->tx->GetHash(), true);
          size_t i = 0;
          for (const auto& [n, x] : m) {
            if (++i > kQueueMaxEntries) over.push_back(x);
          }
        }
        for (const auto& x : over) DropEntry(x, "too many held");
        break;
      }
      if (!err) err = CheckQueued(*e);
      if (err) {
        DropEntry(e, err.Text());
        continue;
      }
      // Queued before it leaves the held ones, so that it is never in neither.
      (void)unpackedTransaction->AddTx(e);
      unpackedNonceDiscontinuity.Delete(tx.GetHash());
      std::lock_guard h(heldMu_);
      auto it = held_.find(key);
      if (it == held_.end()) continue;
      for (auto x = it->second.begin(); x != it->second.end(); ++x) {
        if (x->second == e) {
          it->second.erase(x);
          break;
        }
      }
      if (it->second.empty()) held_.erase(it);
    }
  }
}

}  // namespace wuzo_chain::mining
