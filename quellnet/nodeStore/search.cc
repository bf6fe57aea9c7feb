/*
 * Picks the next node or nodes on the way to a target id. The table searches copy the eligible ids
 * into a local Kademlia under the shared nodesLock_, then rank them by XOR distance after the lock
 * is released. The one-by-one search reads the engine's sessions instead and ranks them by plain
 * numeric difference.
 */
#include "quellnet/engine/engine.h"
#include "quellnet/nodeStore/logic_ids.h"
#include "quellnet/nodeStore/node_manager.h"

namespace quellnet::nodeStore {

namespace {

constexpr size_t kIdWidth = 32;

// An id counts as blocked from a value of 3 up; with 2, or with no entry, it stays eligible.
bool Blocked(const BlockAddr& blockAddr, const std::string& id) {
  auto it = blockAddr.find(id);
  return it != blockAddr.end() && it->second > 2;
}

// The empty check has to come first, since front() needs at least one result. U256 drops leading
// zero bytes, so the id is widened to 32 bytes again to match the table's keys.
std::optional<AddressNet> Nearest(Kademlia& k, const AddressNet& target) {
  if (k.Len() == 0) return std::nullopt;
  return k.Get(U256::FromBytes(target)).front().FullBytes(kIdWidth);
}

}  // namespace

std::optional<AddressNet> NodeManager::FindNearInSuper(const AddressNet& target,
                                                       const std::optional<AddressNet>& excluded,
                                                       bool includeSelf,
                                                       const BlockAddr& blockAddr) const {
  Kademlia k;
  // The own id goes in ahead of the filters, so neither the exclusion nor the block list can
  // remove it.
  if (includeSelf) k.Add(SelfId());
  {
    std::shared_lock lock(nodesLock_);
    for (const auto& [id, n] : nodes_) {
      if (n->Type != Node_type_logic && n->Type != Node_type_client &&
          n->Type != Node_type_white_list) {
        continue;
      }
      if ((excluded && id == *excluded) || Blocked(blockAddr, id)) continue;
      k.Add(id);
    }
  }
  return Nearest(k, target);
}

std::optional<AddressNet> NodeManager::FindNearNodeId(const AddressNet& target,
                                                      const std::optional<AddressNet>& excluded,
                                                      bool includeSelf) const {
  Kademlia k;
  if (includeSelf) k.Add(SelfId());
  {
    std::shared_lock lock(nodesLock_);
    for (const auto& [id, n] : nodes_) {
      if (n->Type != Node_type_logic && n->Type != Node_type_proxy &&
          n->Type != Node_type_white_list) {
        continue;
      }
      if (excluded && id == *excluded) continue;
      k.Add(id);
    }
  }
  return Nearest(k, target);
}

std::optional<AddressNet> NodeManager::FindNearInSuperOnebyone(
    const AddressNet& target, const std::optional<AddressNet>& excluded, const BlockAddr& blockAddr,
    const engine::Engine& engine) const {
  const U256 t = U256::FromBytes(target);
  // Only one side of the ring is looked at: up sessions when the own id is below the target, down
  // sessions otherwise, also when the two are equal. With own 5, target 9 and sessions 4 and 40,
  // the answer is 40, although 4 is nearer.
  std::vector<engine::SessionPtr> sessions = U256::FromBytes(SelfId()) < t
                                                 ? engine.GetAllUpSession(AreaNameSelf)
                                                 : engine.GetAllDownSession(AreaNameSelf);
  std::vector<std::string> kept;
  for (const auto& s : sessions) {
    std::string name = s->GetName();
    if ((excluded && name == *excluded) || Blocked(blockAddr, name)) continue;
    kept.push_back(std::move(name));
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() == 1) return kept.front();
  const std::string* best = nullptr;
  U256 bestDiff, bestValue;
  for (const std::string& name : kept) {
    const U256 v = U256::FromBytes(name);
    const U256 d = U256::AbsDiff(v, t);
    // On equal differences the session below the target wins.
    if (!best || d < bestDiff || (d == bestDiff && v < bestValue)) {
      best = &name;
      bestDiff = d;
      bestValue = v;
    }
  }
  return *best;
}

std::vector<AddressNet> NodeManager::GetIdsForFar(const AddressNet& id) const {
  Kademlia k;
  k.Add(SelfId());
  k.Add(id);
  {
    std::shared_lock lock(nodesLock_);
    for (const auto& [key, n] : nodes_) {
      if (n->Type == Node_type_logic || n->Type == Node_type_white_list) k.Add(key);
    }
  }
  const U256 self = U256::FromBytes(SelfId());
  std::vector<AddressNet> out;
  bool past = false;
  // The ids come nearest to the given id first, so those after the own id are farther from it than
  // this node is. With own 5 and id 4, logic ids 6 and 7 lie at XOR distances 2 and 3 against the
  // own 1, and both are returned.
  for (const U256& v : k.Get(U256::FromBytes(id))) {
    if (past) out.push_back(v.FullBytes(kIdWidth));
    if (v == self) past = true;
  }
  return out;
}

}  // namespace quellnet::nodeStore
