#pragma once

// The neighbour table of one overlay area: the own node and every known node with its class,
// the white list, the super peer, the host's queues and the super-node sets with their hashes.
// A node is needed as a logic neighbour when its id would take a target point of the own id
// from the current logic nodes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "quellnet/config/config.h"
#include "quellnet/nodeStore/node.h"
#include "quellnet/nodeStore/recent_keys.h"
#include "utils/chan.h"
#include "utils/clock.h"

namespace quellnet::engine {
class Engine;
}

namespace quellnet::nodeStore {

class Ids;

// Block counts of a message: a node whose count exceeds 2 is not chosen as the next hop.
using BlockAddr = std::unordered_map<std::string, int>;

// A text-keyed map safe for concurrent use.
template <class V>
class ConcurrentMap {
 public:
  void Store(const std::string& k, V v) {
    std::unique_lock lock(mu_);
    m_[k] = std::move(v);
  }
  std::optional<V> Load(const std::string& k) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  bool Delete(const std::string& k) {
    std::unique_lock lock(mu_);
    return m_.erase(k) > 0;
  }
  std::vector<std::string> Keys() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, _] : m_) out.push_back(k);
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, V> m_;
};

class NodeManager {
 public:
  struct QueueSizes {
    // 0 leaves the queue out: its values are dropped.
    size_t OutFindNode = 0;
    size_t OutCloseConnName = 1000;
    size_t HaveNewNode = 1000;
  };
  struct Limits {
    // Records the table keeps. Past it, records without a session leave first, then those the
    // table needs least, the longest silent first; white-listed ones stay. 0: no bound.
    size_t maxNodes = 10000;
    // Kind-18 messages remembered, and for how long, so that one coming round is dropped.
    size_t onebyoneSeen = 65536;
    std::chrono::nanoseconds onebyoneSeenFor = std::chrono::minutes(2);
    // Times the memory above; the real clock when null.
    utils::Clock* clock = nullptr;
  };
  // The own node must carry its id; areaName selects the area's sessions in the engine.
  NodeManager(NodePtr self, std::string areaName, QueueSizes queues, Limits limits);
  NodeManager(NodePtr self, std::string areaName, QueueSizes queues)
      : NodeManager(std::move(self), std::move(areaName), queues, Limits{}) {}
  NodeManager(NodePtr self, std::string areaName)
      : NodeManager(std::move(self), std::move(areaName), QueueSizes{}) {}
  ~NodeManager();
  NodeManager(const NodeManager&) = delete;
  NodeManager& operator=(const NodeManager&) = delete;

  const NodePtr NodeSelf;
  // The host's queues; puts never wait, and a value that does not fit is dropped.
  const std::shared_ptr<utils::Chan<AddressNet>> OutFindNode;
  const std::shared_ptr<utils::Chan<AddressNet>> OutCloseConnName;
  const std::shared_ptr<utils::Chan<NodePtr>> HaveNewNode;
  ConcurrentMap<int> WhiteList;
  std::atomic<config::NetModel> NetType{config::NetType_release};
  std::atomic<bool> IsHeadTailModl{false};
  const std::string AreaNameSelf;
  // Kept for the host.
  std::atomic<uint64_t> SynchronousHashCom{0};
  // The kind-18 messages this node has passed on lately, by the digest of their body.
  RecentKeys ForwardedOnebyone;

  // Admission and removal. Ids other than 32 bytes long are refused (AddNode and AddNode_old
  // return false).
  bool AddNode(const Node& node);
  std::pair<bool, std::vector<AddressNet>> CheckNeedNode(const AddressNet& id);
  // The need set (by id) and the ids of logic nodes that would lose every slot. Changes nothing.
  std::pair<std::map<std::string, NodePtr>, std::set<std::string>> CheckNeedNodes(
      const std::vector<NodePtr>& nodes);
  void CheckClientNodeIsLogicNode();
  // The earlier admission, which refuses nodes that are not needed.
  bool AddNode_old(const Node& node);
  void AddNodesClient(const Node& node);
  void AddProxyNode(const Node& node);
  void DelNode(const AddressNet& id);

  // Look-ups.
  NodePtr FindNode(const AddressNet& id) const;
  NodePtr FindNodeInLogic(const AddressNet& id) const;
  std::pair<NodePtr, bool> GetProxyNode(const std::string& id) const;
  bool FindOneByOneList(const AddressNet& id) const;
  bool IsLogicNode(const AddressNet& id) const;
  // False when the list matches the logic nodes: as many entries, each of them stored.
  bool EqualLogicNodes(const std::vector<AddressNet>& ids) const;

  // Lists, in no fixed order.
  std::vector<AddressNet> GetLogicNodes() const;
  std::vector<NodePtr> GetLogicNodeInfo() const;
  std::vector<AddressNet> GetWhiltListNodes() const;
  std::vector<AddressNet> GetNodesClient() const;
  std::vector<AddressNet> GetProxyAll() const;
  std::vector<AddressNet> GetOneByOneNodes() const;
  std::vector<AddressNet> GetAllNodesAddr() const;
  std::vector<NodePtr> GetAllNodes() const;
  std::vector<std::string> GetSuperNodeIps() const;

  // White list.
  bool AddWhiteList(const AddressNet& id);
  bool DelWhiteList(const AddressNet& id);
  bool FindWhiteList(const AddressNet& id) const;

  std::optional<AddressNet> GetSuperPeerId() const;
  void SetSuperPeerId(const AddressNet& id);

  // Own node settings; refusals are logged and leave the values as they were.
  void SetMachineID(const std::string& id);
  std::string GetMachineID() const;
  void SetDevName(const std::string& name);
  std::string GetDevName() const;
  std::pair<int64_t, platform::error::Error> SetConnVer(int64_t v);
  int64_t GetConnVer() const;
  void SetNetType(config::NetModel m) { NetType = m; }

  // Closes every session of every stored node whose index differs from the given one.
  void CloseNotGodNodesUseSessIndex(uint64_t index);

  // Super-node sets. With lock false the caller holds the table's lock for writing.
  std::pair<bool, bool> AddSuperNode(const NodePtr& n, const std::string& synchronizer, bool mine,
                                     bool lock);
  // With lock false each add takes the lock itself, so the caller must not hold it.
  std::pair<bool, bool> AddSuperNodeSlice(const std::vector<NodePtr>& nodes,
                                          const std::string& synchronizer, bool mine, bool lock);
  std::pair<bool, bool> RemoveSuperNode(const std::string& key, const std::string& synchronizer,
                                        bool mine, bool lock);
  void RemoveSuperNodesByID(const std::string& synchronizer, bool lock);
  // Makes the synchronizer's set the keys of a list that a peer reported. The table trusts the
  // list: hosts authenticate the peer and bound the list's length before calling.
  void SyncNodesInfo(const std::vector<NodePtr>& nodes, const std::string& synchronizer);
  void BuildSynchronizerSuperNodesHash(const std::string& synchronizer, bool lock);
  void BuildAllNodesHash(bool lock);
  std::vector<NodePtr> GetSuperNode() const;
  std::vector<NodePtr> GetMyClientSuperNode() const;
  uint64_t SuperNodesSyncHash() const { return superNodesSyncHash_.load(); }
  std::optional<uint64_t> SuperNodesClientKeeperHash(const std::string& synchronizer) const {
    return superNodesClientKeeperHash_.Load(synchronizer);
  }
  int64_t SuperNodesClientKeeperCount(const std::string& key) const;
  // Whether the synchronizer has a set, and its keys in order.
  std::optional<std::set<std::string>> SuperNodesClientKeeperInfo(
      const std::string& synchronizer) const;
  NodePtr SuperNodesMyClient(const std::string& key) const;

  // Nearest-node searches. Ids come back as 32 bytes.
  std::optional<AddressNet> FindNearInSuper(const AddressNet& target,
                                            const std::optional<AddressNet>& excluded,
                                            bool includeSelf, const BlockAddr& blockAddr) const;
  std::optional<AddressNet> FindNearNodeId(const AddressNet& target,
                                           const std::optional<AddressNet>& excluded,
                                           bool includeSelf) const;
  // Walks the ring: up sessions when the own id is below the target, down sessions otherwise;
  // the session nearest to the target by numeric difference, the lower name on a tie.
  std::optional<AddressNet> FindNearInSuperOnebyone(const AddressNet& target,
                                                    const std::optional<AddressNet>& excluded,
                                                    const BlockAddr& blockAddr,
                                                    const engine::Engine& engine) const;
  // The logic and white-listed ids farther from id than the own id, nearest first.
  std::vector<AddressNet> GetIdsForFar(const AddressNet& id) const;

 private:
  const AddressNet& SelfId() const { return NodeSelf->IdInfo.Id; }
  std::string SelfName() const;
  template <class T>
  static void Put(const std::shared_ptr<utils::Chan<T>>& q, T v) {
    if (q) q->TrySend(std::move(v));
  }
  void SuperNodeStepLocked(const NodePtr& c);
  void DemoteLocked(const std::vector<AddressNet>& displaced);
  std::vector<AddressNet> IdsOfLocked(std::initializer_list<NodeClass> classes) const;
  // The logic-id table of the stored logic nodes (class 1), kept up to date by every change of
  // class: an id joining is offered to it, and one leaving that held a slot has it rebuilt on
  // the next use.
  Ids& LogicLocked();
  void SetClassLocked(const AddressNet& id, Node& n, NodeClass c);
  void LogicLeftLocked(const AddressNet& id);
  void LogicJoinedLocked(const AddressNet& id);
  // Stores the record under its id, replacing any other, making room first for a new id.
  void StoreLocked(const NodePtr& n);
  void EraseLocked(std::unordered_map<std::string, NodePtr>::iterator it);
  void MakeRoomLocked();

  const Limits limits_;
  mutable std::shared_mutex nodesLock_;
  std::unordered_map<std::string, NodePtr> nodes_;
  std::unique_ptr<Ids> logic_;  // null or stale: rebuilt by LogicLocked
  bool logicStale_ = true;
  mutable std::shared_mutex superPeerIdLock_;
  std::optional<AddressNet> superPeerId_;

  std::map<std::string, NodePtr> superNodes_;
  std::unordered_map<std::string, NodePtr> superNodesMyClient_;
  std::unordered_map<std::string, int64_t> superNodesClientKeeperCount_;
  std::map<std::string, std::set<std::string>> superNodesClientKeeperInfo_;
  ConcurrentMap<uint64_t> superNodesClientKeeperHash_;
  std::atomic<uint64_t> superNodesSyncHash_{0};
};

// The set hash: the keys joined in ascending order without separator, MurmurHash3 x64 128 with
// seed 0, first word; 0 for the empty set.
uint64_t SetHash(const std::set<std::string>& keys);
// The first word of MurmurHash3 x64 128 of the bytes.
uint64_t Murmur3First(std::string_view bytes, uint32_t seed = 0);

}  // namespace quellnet::nodeStore
