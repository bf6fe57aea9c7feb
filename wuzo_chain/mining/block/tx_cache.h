#pragma once

// The node's caches in front of the block store: recently used decoded transactions and block
// heads, keyed by their store keys. Each cache has its own lock, taken by every call because a
// lookup reorders it.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "utils/cache.h"
#include "wuzo_chain/mining/block/block_head.h"

namespace wuzo_chain::mining {

inline constexpr int64_t kTxCacheEntries = 80'000;
inline constexpr int64_t kBlockHeadCacheEntries = 100;

class Cache {
 public:
  Cache() : tx_(kTxCacheEntries), head_(kBlockHeadCacheEntries) {}

  std::pair<TxRef, bool> FindTxInCache(const std::string& key);
  // Nothing for no transaction; a present key keeps its value and becomes the most recent.
  void AddTxInCache(const std::string& key, TxRef tx);
  std::pair<BlockHeadRef, bool> FindBlockHeadCache(const std::string& key);
  void AddBlockHeadCache(const std::string& key, BlockHeadRef head);
  // A cached head takes head's Nextblockhash; otherwise head is added. The cached head is
  // replaced by a changed copy, so that a caller holding the old one never sees it change.
  void FlashBlockHeadCache(const std::string& key, const BlockHeadRef& head);

 private:
  std::mutex txMu_;
  utils::Cache<std::string, TxRef> tx_;
  std::mutex headMu_;
  utils::Cache<std::string, BlockHeadRef> head_;
};

}  // namespace wuzo_chain::mining
