/*
 * Keeps the super nodes that named synchronizers report, guarded by nodesLock_. A node stays in
 * superNodes_ while at least one synchronizer's set holds its base58 key, which a count per key
 * tracks. Adds and removals return two flags: whether the whole table changed, and whether that
 * synchronizer's set did. SyncNodesInfo and RemoveSuperNodesByID collect the flags over a batch
 * and rebuild just the hashes concerned; after a direct add or removal the caller has to rebuild
 * them.
 */
#include <murmurhash.h>

#include "quellnet/nodeStore/node_manager.h"

namespace quellnet::nodeStore {

// Returns the first 64 bits of the 128-bit hash and drops the rest.
uint64_t Murmur3First(std::string_view bytes, uint32_t seed) {
  uint64_t out[2] = {0, 0};
  lmmh_x64_128(bytes.data(), static_cast<unsigned int>(bytes.size()), seed, out);
  return out[0];
}

// The set yields its keys in text order, so equal sets hash alike whatever the order of insertion.
// An empty set gives 0 without hashing.
uint64_t SetHash(const std::set<std::string>& keys) {
  if (keys.empty()) return 0;
  std::string joined;
  for (const std::string& k : keys) joined += k;
  return Murmur3First(joined);
}

// With lock false the caller must already hold nodesLock_ exclusively.
std::pair<bool, bool> NodeManager::AddSuperNode(const NodePtr& n, const std::string& s, bool mine,
                                                bool lock) {
  std::unique_lock<std::shared_mutex> guard;
  if (lock) guard = std::unique_lock(nodesLock_);
  const std::string k = B58String(n->IdInfo.Id);
  // The first record for a key stays in the whole table, while the own-client map below takes the
  // latest one.
  bool inAll = superNodes_.try_emplace(k, n).second;
  if (mine) superNodesMyClient_[k] = n;
  bool forS = superNodesClientKeeperInfo_[s].insert(k).second;
  // Counting only new set members keeps the count equal to the number of sets that hold the key,
  // so a repeated report cannot inflate it.
  if (forS) superNodesClientKeeperCount_[k]++;
  return {inAll, forS};
}

// Here lock false means that the caller does not hold nodesLock_: each add then locks it, and a
// shared_mutex cannot be locked twice by one thread. With lock true the whole batch goes in under
// one lock.
std::pair<bool, bool> NodeManager::AddSuperNodeSlice(const std::vector<NodePtr>& nodes,
                                                     const std::string& s, bool mine, bool lock) {
  std::unique_lock<std::shared_mutex> guard;
  if (lock) guard = std::unique_lock(nodesLock_);
  bool inAll = false, forS = false;
  for (const NodePtr& n : nodes) {
    if (!n) continue;
    // Without the caller's lock each add takes it for itself.
    auto [a, b] = AddSuperNode(n, s, mine, !lock);
    inAll |= a;
    forS |= b;
  }
  return {inAll, forS};
}

// Takes the base58 key, not the raw id. The own-client entry goes first, even when the
// synchronizer's set turns out not to hold the key.
std::pair<bool, bool> NodeManager::RemoveSuperNode(const std::string& k, const std::string& s,
                                                   bool mine, bool lock) {
  std::unique_lock<std::shared_mutex> guard;
  if (lock) guard = std::unique_lock(nodesLock_);
  if (mine) superNodesMyClient_.erase(k);
  // A synchronizer without a set gets none: peers choose these names, and an absent set hashes
  // as the empty one.
  auto set = superNodesClientKeeperInfo_.find(s);
  if (set == superNodesClientKeeperInfo_.end() || !set->second.contains(k)) return {false, false};
  bool fromAll = false;
  auto count = superNodesClientKeeperCount_.find(k);
  // A key held by A and B has count 2: removal for A leaves 1 and the node stays, removal for B
  // reaches 0 and drops it from the whole table.
  if (count != superNodesClientKeeperCount_.end()) count->second--;
  if (count == superNodesClientKeeperCount_.end() || count->second == 0) {
    fromAll = superNodes_.erase(k) > 0;
  }
  set->second.erase(k);
  return {fromAll, true};
}

void NodeManager::RemoveSuperNodesByID(const std::string& s, bool lock) {
  std::unique_lock<std::shared_mutex> guard;
  if (lock) guard = std::unique_lock(nodesLock_);
  const bool mine = s == SelfName();
  auto set = superNodesClientKeeperInfo_.find(s);
  if (set == superNodesClientKeeperInfo_.end()) return;
  // The loop works on a copy because RemoveSuperNode erases from the set itself, which would
  // invalidate the iterator.
  const std::set<std::string> keys = set->second;
  bool inAll = false, forS = false;
  for (const std::string& k : keys) {
    auto [a, b] = RemoveSuperNode(k, s, mine, false);
    inAll |= a;
    forS |= b;
  }
  if (forS) BuildSynchronizerSuperNodesHash(s, false);
  if (inAll) BuildAllNodesHash(false);
}

// Makes the synchronizer's set match the list exactly: adds what is new, then removes what the
// list lacks. One exclusive lock covers it all, so readers under the lock never see a half-applied
// list. Own-client entries stay untouched, as mine is false throughout.
void NodeManager::SyncNodesInfo(const std::vector<NodePtr>& nodes, const std::string& s) {
  std::unique_lock guard(nodesLock_);
  std::set<std::string> fresh;
  bool inAll = false, forS = false;
  for (const NodePtr& n : nodes) {
    if (!n) continue;
    fresh.insert(B58String(n->IdInfo.Id));
    auto [a, b] = AddSuperNode(n, s, false, false);
    inAll |= a;
    forS |= b;
  }
  if (auto set = superNodesClientKeeperInfo_.find(s); set != superNodesClientKeeperInfo_.end()) {
    const std::set<std::string> keys = set->second;
    for (const std::string& k : keys) {
      if (fresh.contains(k)) continue;
      auto [a, b] = RemoveSuperNode(k, s, false, false);
      inAll |= a;
      forS |= b;
    }
  }
  if (forS) BuildSynchronizerSuperNodesHash(s, false);
  if (inAll) BuildAllNodesHash(false);
}

// Pass lock false from code that already holds nodesLock_, since taking the shared lock on top of
// it would deadlock.
void NodeManager::BuildSynchronizerSuperNodesHash(const std::string& s, bool lock) {
  std::shared_lock<std::shared_mutex> guard;
  if (lock) guard = std::shared_lock(nodesLock_);
  auto set = superNodesClientKeeperInfo_.find(s);
  superNodesClientKeeperHash_.Store(
      s, set == superNodesClientKeeperInfo_.end() ? 0 : SetHash(set->second));
}

void NodeManager::BuildAllNodesHash(bool lock) {
  std::shared_lock<std::shared_mutex> guard;
  if (lock) guard = std::shared_lock(nodesLock_);
  // Sorting the keys in a set first makes this hash comparable with that of a synchronizer holding
  // the same keys.
  std::set<std::string> keys;
  for (const auto& [k, _] : superNodes_) keys.insert(k);
  superNodesSyncHash_.store(SetHash(keys));
}

std::vector<NodePtr> NodeManager::GetSuperNode() const {
  std::shared_lock guard(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [_, n] : superNodes_) out.push_back(n);
  return out;
}

std::vector<NodePtr> NodeManager::GetMyClientSuperNode() const {
  std::shared_lock guard(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [_, n] : superNodesMyClient_) out.push_back(n);
  return out;
}

int64_t NodeManager::SuperNodesClientKeeperCount(const std::string& key) const {
  std::shared_lock guard(nodesLock_);
  auto it = superNodesClientKeeperCount_.find(key);
  return it == superNodesClientKeeperCount_.end() ? 0 : it->second;
}

// Tells a synchronizer that has no set (nullopt) from one whose set has been emptied.
std::optional<std::set<std::string>> NodeManager::SuperNodesClientKeeperInfo(
    const std::string& s) const {
  std::shared_lock guard(nodesLock_);
  auto it = superNodesClientKeeperInfo_.find(s);
  if (it == superNodesClientKeeperInfo_.end()) return std::nullopt;
  return it->second;
}

NodePtr NodeManager::SuperNodesMyClient(const std::string& key) const {
  std::shared_lock guard(nodesLock_);
  auto it = superNodesMyClient_.find(key);
  return it == superNodesMyClient_.end() ? nullptr : it->second;
}

}  // namespace quellnet::nodeStore
