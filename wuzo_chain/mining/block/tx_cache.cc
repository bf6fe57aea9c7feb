/*
 * Serves both caches the same way: take that cache's mutex, look the key up, and add only when it
 * is missing, so the first value stored under a key stays. Finds copy the reference out while the
 * lock is still held.
 */
#include "wuzo_chain/mining/block/tx_cache.h"

namespace wuzo_chain::mining {

std::pair<TxRef, bool> Cache::FindTxInCache(const std::string& key) {
  std::lock_guard lock(txMu_);
  auto v = tx_.Get(key);
  if (!v) return {nullptr, false};
  return {*v, true};
}

void Cache::AddTxInCache(const std::string& key, TxRef tx) {
  if (!tx) return;
  std::lock_guard lock(txMu_);
  if (tx_.Get(key)) return;
  tx_.Add(key, std::move(tx));
}

std::pair<BlockHeadRef, bool> Cache::FindBlockHeadCache(const std::string& key) {
  std::lock_guard lock(headMu_);
  auto v = head_.Get(key);
  if (!v) return {nullptr, false};
  return {*v, true};
}

void Cache::AddBlockHeadCache(const std::string& key, BlockHeadRef head) {
  if (!head) return;
  std::lock_guard lock(headMu_);
  if (head_.Get(key)) return;
  head_.Add(key, std::move(head));
}

void Cache::FlashBlockHeadCache(const std::string& key, const BlockHeadRef& head) {
  if (!head) return;
  std::lock_guard lock(headMu_);
  auto cached = head_.Get(key);
  if (!cached) {
    head_.Add(key, head);
    return;
  }
  // Only Nextblockhash is taken over; if head differs from the cached entry in other fields, those
  // differences are dropped.
  auto changed = std::make_shared<BlockHead>(**cached);
  changed->Nextblockhash = head->Nextblockhash;
  head_.Add(key, std::move(changed));
}

}  // namespace wuzo_chain::mining
