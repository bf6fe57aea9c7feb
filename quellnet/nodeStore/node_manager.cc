/*
 * Keeps the table of known nodes by id, gives each a class and decides which of them serve as
 * logic nodes. A newcomer is checked against the white list and then probed against the slot table
 * built from the logic nodes; the outcome sets its class, and the nodes it displaces become
 * clients. The slot table is a cache of the classes in nodes_, so class changes, stores and
 * erasures go through the helpers that keep both in step. nodesLock_ guards both, and the helpers
 * ending in Locked expect the caller to hold it. Queues tell the rest of the program about new
 * nodes and connections to close.
 */
#include "quellnet/nodeStore/node_manager.h"

#include <algorithm>

#include "quellnet/engine/log.h"
#include "quellnet/engine/session.h"
#include "quellnet/nodeStore/logic_ids.h"

namespace quellnet::nodeStore {

using platform::error::Error;

namespace {

// A capacity of 0 means the queue isn't wanted: the pointer stays null and no channel is made.
template <class T>
std::shared_ptr<utils::Chan<T>> MakeQueue(size_t capacity) {
  return capacity == 0 ? nullptr : std::make_shared<utils::Chan<T>>(capacity);
}

// White-listed nodes count as logic nodes in lookups and lists, yet LogicLocked doesn't offer
// them, so they take no slots from others.
bool IsLogic(NodeClass c) { return c == Node_type_logic || c == Node_type_white_list; }

constexpr size_t kIdBytes = 32;

// Which records leave first when the table is full: lower first.
int EvictionRank(NodeClass c) {
  // One-by-one nodes go first, then clients and the remaining classes, then proxies, and logic
  // nodes last. White-listed nodes never get this far, because MakeRoomLocked skips them.
  switch (c) {
    case Node_type_oneByone:
      return 0;
    case Node_type_proxy:
      return 2;
    case Node_type_logic:
      return 3;
    default:
      return 1;
  }
}

template <class... A>
void LogError(engine::LogFormat<A...> f, const A&... a) {
  if (auto* log = engine::Log()) log->Error(f, a...);
}

}  // namespace

// A null limits.clock selects the real clock. The slot table isn't built here but on the first
// call of LogicLocked.
NodeManager::NodeManager(NodePtr self, std::string areaName, QueueSizes queues, Limits limits)
    : NodeSelf(std::move(self)),
      OutFindNode(MakeQueue<AddressNet>(queues.OutFindNode)),
      OutCloseConnName(MakeQueue<AddressNet>(queues.OutCloseConnName)),
      HaveNewNode(MakeQueue<NodePtr>(queues.HaveNewNode)),
      AreaNameSelf(std::move(areaName)),
      ForwardedOnebyone(limits.onebyoneSeen, limits.onebyoneSeenFor,
                        limits.clock ? *limits.clock : utils::Clock::Real()),
      limits_(limits) {}

NodeManager::~NodeManager() = default;

std::string NodeManager::SelfName() const { return B58String(SelfId()); }

// Walks the whole table, so the cost grows with its size and the order of the result is
// unspecified. A shared hold of nodesLock_ is enough, as nothing is changed.
std::vector<AddressNet> NodeManager::IdsOfLocked(std::initializer_list<NodeClass> classes) const {
  std::vector<AddressNet> out;
  for (const auto& [id, n] : nodes_) {
    if (std::find(classes.begin(), classes.end(), n->Type) != classes.end()) out.push_back(id);
  }
  return out;
}

// Returns the cached slot table, rebuilding it from the nodes of class logic when there is none,
// when it is stale or when TableLevel has changed. As it may write logic_, the caller needs
// nodesLock_ exclusively, even for a mere probe. The reference is good only until the next
// rebuild.
Ids& NodeManager::LogicLocked() {
  if (logic_ && !logicStale_ && logic_->Level() == TableLevel()) return *logic_;
  logic_ = std::make_unique<Ids>(SelfId(), TableLevel());
  for (const auto& [key, n] : nodes_) {
    if (n->Type == Node_type_logic) logic_->AddId(key);
  }
  logicStale_ = false;
  return *logic_;
}

// Slots are held by the nearest logic ids whatever the order of the offers, so an id that joins
// the logic nodes is one more offer; one that leaves while it holds a slot leaves a gap that
// only a rebuild fills.
void NodeManager::LogicLeftLocked(const AddressNet& id) {
  if (logic_ && !logicStale_ && logic_->Holds(id)) logicStale_ = true;
}

// With no table, or a stale one, there is nothing to do: the next rebuild offers the id from its
// record in nodes_. Ids displaced by the offer keep their class here; demoting them is up to the
// caller.
void NodeManager::LogicJoinedLocked(const AddressNet& id) {
  if (logic_ && !logicStale_) logic_->AddId(id);
}

// Change the class of a stored node through this method, since writing Type directly would leave
// the slot table out of step. For instance, client to logic offers the id to the table, and logic
// to white list marks the table stale if the id held a slot.
void NodeManager::SetClassLocked(const AddressNet& id, Node& n, NodeClass c) {
  const NodeClass was = n.Type;
  n.Type = c;
  if (was == c) return;
  if (was == Node_type_logic) LogicLeftLocked(id);
  if (c == Node_type_logic) LogicJoinedLocked(id);
}

void NodeManager::EraseLocked(std::unordered_map<std::string, NodePtr>::iterator it) {
  // This comes before the erase because it->first refers to the key inside the entry that is about
  // to go.
  if (it->second->Type == Node_type_logic) LogicLeftLocked(it->first);
  nodes_.erase(it);
}

// Set n->Type before calling, as it decides whether the id is offered to the slot table. A known
// id gets its whole record replaced, which needs no extra room; only a new id can cause evictions.
void NodeManager::StoreLocked(const NodePtr& n) {
  const AddressNet& id = n->IdInfo.Id;
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    // The old record may have held slots. If it did, the table goes stale even when the new record
    // is of class logic too, and the rebuild offers the id again.
    if (it->second->Type == Node_type_logic) LogicLeftLocked(id);
    it->second = n;
  } else {
    MakeRoomLocked();
    nodes_.emplace(id, n);
  }
  if (n->Type == Node_type_logic) LogicJoinedLocked(id);
}

void NodeManager::MakeRoomLocked() {
  const size_t max = limits_.maxNodes;
  // A maxNodes of 0 means no limit.
  if (max == 0 || nodes_.size() < max) return;
  // A batch at a time, so that a stream of newcomers costs one sort per batch.
  struct Candidate {
    // The order of the fields is the order of eviction, because the defaulted comparison goes
    // through them from top to bottom: nodes without sessions first, then the lower rank, then the
    // older contact. The id settles ties, so the choice doesn't depend on the order of the map.
    bool sessions;
    int rank;
    std::chrono::system_clock::time_point contact;
    std::string id;
    auto operator<=>(const Candidate&) const = default;
  };
  std::vector<Candidate> all;
  all.reserve(nodes_.size());
  for (const auto& [id, n] : nodes_) {
    if (n->Type == Node_type_white_list || FindWhiteList(id)) continue;
    // HasSessions takes the node's own Lock while nodesLock_ is held. Code that holds a node's
    // Lock must therefore not ask for nodesLock_.
    all.push_back({n->HasSessions(), EvictionRank(n->Type), n->GetOnlineTime(), id});
  }
  // With maxNodes at 1000 a full table drops 125 records at once; with 5 the division gives 0 and
  // the lower bound makes it 1. If all records are white-listed, the batch is 0 and the table
  // grows past the limit.
  const size_t batch = std::min(all.size(), std::max<size_t>(1, max / 8));
  // Only the batch smallest need to be in front, in no particular order, so this partial ordering
  // does the work of a full sort.
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(batch), all.end());
  for (size_t i = 0; i < batch; i++) EraseLocked(nodes_.find(all[i].id));
}

// The own id is never needed, and a white-listed one is needed without displacing others. The lock
// is exclusive because LogicLocked may rebuild the table.
std::pair<bool, std::vector<AddressNet>> NodeManager::CheckNeedNode(const AddressNet& id) {
  if (id == SelfId()) return {false, {}};
  if (FindWhiteList(id)) return {true, {}};
  std::unique_lock lock(nodesLock_);
  return LogicLocked().Probe(id);
}

// Acts only for a node that isn't an app, has IsSuper at 1 and arrives while
// config::IsSuperWhiteAddress is set. Each hash is rebuilt only when the matching flag from
// AddSuperNode asks for it.
void NodeManager::SuperNodeStepLocked(const NodePtr& c) {
  if (c->IsApp || c->IsSuper.load() != 1 || !config::IsSuperWhiteAddress.load()) return;
  const std::string s = SelfName();
  auto [inAll, forS] = AddSuperNode(c, s, true, false);
  if (forS) BuildSynchronizerSuperNodesHash(s, false);
  if (inAll) BuildAllNodesHash(false);
}

// Turns displaced logic nodes into clients and queues their ids for closing; the records stay in
// the table. If an id is listed twice, the second class change does nothing, but the id is queued
// again.
void NodeManager::DemoteLocked(const std::vector<AddressNet>& displaced) {
  for (const AddressNet& id : displaced) {
    auto it = nodes_.find(id);
    // An id may be gone by now: storing the newcomer in a full table can evict the very node it
    // displaced.
    if (it == nodes_.end() || it->second->Type == Node_type_white_list) continue;
    SetClassLocked(id, *it->second, Node_type_client);
    // An id on the white list whose record doesn't yet have that class keeps its connection.
    // CheckClientNodeIsLogicNode raises such a client to the white-list class later.
    if (FindWhiteList(id)) continue;
    Put(OutCloseConnName, id);
  }
}

// Accepts any node with a 32-byte id and returns true even if it wins no slot. Such a node, or one
// with the own id, is kept as one-by-one, and neither changes the super peer nor demotes others.
bool NodeManager::AddNode(const Node& node) {
  if (node.IdInfo.Id.size() != kIdBytes) return false;
  auto c = std::make_shared<Node>(node);
  const AddressNet id = c->IdInfo.Id;
  c->FlashOnlineTime();
  // The decision and the storing under one hold of the lock, so that the table offered the
  // newcomer is the one it joins.
  std::unique_lock lock(nodesLock_);
  NodeClass cls = Node_type_oneByone;
  std::vector<AddressNet> displaced;
  if (FindWhiteList(id)) {
    cls = Node_type_white_list;
  } else if (id != SelfId()) {
    auto [need, removed] = LogicLocked().Probe(id);
    if (need) cls = Node_type_logic;
    displaced = std::move(removed);
  }
  SuperNodeStepLocked(c);
  // For a known id only the class of the stored record changes; its address, sessions and contact
  // time stay as they were. HaveNewNode gets the fresh copy in either case.
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    SetClassLocked(id, *it->second, cls);
  } else {
    c->Type = cls;
    StoreLocked(c);
  }
  Put(HaveNewNode, c);
  if (cls == Node_type_oneByone) return true;
  // Takes superPeerIdLock_ while nodesLock_ is held, so the two must not be taken in the opposite
  // order elsewhere.
  SetSuperPeerId(id);
  DemoteLocked(displaced);
  return true;
}

// Works out, without touching the live table, which of the listed nodes would hold a slot and
// which current logic nodes would lose all of theirs. White-listed ids are always put in the first
// result and never in the second. Null entries are skipped, and of two entries with the same id
// the later one is returned.
std::pair<std::map<std::string, NodePtr>, std::set<std::string>> NodeManager::CheckNeedNodes(
    const std::vector<NodePtr>& list) {
  std::map<std::string, NodePtr> need;
  std::set<std::string> remove;
  if (list.empty()) return {need, remove};
  // A private trial table: current logic ids and candidates compete in it on equal terms, and the
  // lock is needed only while the former are read.
  Ids table(SelfId(), TableLevel());
  std::vector<AddressNet> oldLogic;
  {
    std::unique_lock lock(nodesLock_);
    for (const auto& [key, n] : nodes_) {
      if (n->Type != Node_type_logic) continue;
      table.AddId(key);
      oldLogic.push_back(key);
    }
  }
  for (const NodePtr& n : list) {
    if (n && n->IdInfo.Id != SelfId()) table.AddId(n->IdInfo.Id);
  }
  std::vector<std::string> held = table.GetIds();
  std::set<std::string> heldSet(held.begin(), held.end());
  for (const NodePtr& n : list) {
    if (n && (heldSet.contains(n->IdInfo.Id) || FindWhiteList(n->IdInfo.Id))) {
      need[n->IdInfo.Id] = n;
    }
  }
  for (const AddressNet& id : oldLogic) {
    if (!heldSet.contains(id) && !FindWhiteList(id)) remove.insert(id);
  }
  return {need, remove};
}

// Promotes clients that now win a slot or have been white-listed since they were stored. Only
// classes change during the walk, so the iteration over nodes_ stays valid.
void NodeManager::CheckClientNodeIsLogicNode() {
  std::unique_lock lock(nodesLock_);
  for (auto& [id, n] : nodes_) {
    if (n->Type != Node_type_client || id == SelfId()) continue;
    if (FindWhiteList(id)) {
      SetClassLocked(id, *n, Node_type_white_list);
      continue;
    }
    // The table of the logic nodes at this moment, a client promoted before included; logic
    // nodes that lose their slots to it keep their class in this pass but hold no slot. An
    // empty table takes any id.
    if (LogicLocked().Probe(id).first) SetClassLocked(id, *n, Node_type_logic);
  }
}

// Stricter than AddNode: the own id and a node that wins no slot are refused with false instead of
// being kept as one-by-one. A white-listed node replaces its stored record whole, without a fresh
// contact time and without an entry in HaveNewNode.
bool NodeManager::AddNode_old(const Node& node) {
  auto c = std::make_shared<Node>(node);
  const AddressNet id = c->IdInfo.Id;
  if (id == SelfId() || id.size() != kIdBytes) return false;
  if (FindWhiteList(id)) {
    std::unique_lock lock(nodesLock_);
    c->Type = Node_type_white_list;
    StoreLocked(c);
    return true;
  }
  std::unique_lock lock(nodesLock_);
  // The probe and the storing share one hold of the lock, so no other thread can fill the slot in
  // between.
  auto [need, displaced] = LogicLocked().Probe(id);
  if (!need) return false;
  c->FlashOnlineTime();
  SuperNodeStepLocked(c);
  if (auto it = nodes_.find(id); it != nodes_.end()) {
    SetClassLocked(id, *it->second, Node_type_logic);
  } else {
    c->Type = Node_type_logic;
    StoreLocked(c);
  }
  Put(HaveNewNode, c);
  // Slot 0: the known id nearest to the own id with its lowest bit flipped.
  if (TableLevel() > 0) SetSuperPeerId(LogicLocked().GetIndex(0));
  DemoteLocked(displaced);
  return true;
}

// Stores the node as a client whatever class it had before, so a logic node added again this way
// gives up its slots. The contact time is the one the caller supplied, and MakeRoomLocked evicts
// older ones first.
void NodeManager::AddNodesClient(const Node& node) {
  if (node.IdInfo.Id.size() != kIdBytes) return;
  auto c = std::make_shared<Node>(node);
  c->Type = Node_type_client;
  {
    std::unique_lock lock(nodesLock_);
    SuperNodeStepLocked(c);
    StoreLocked(c);
  }
  Put(HaveNewNode, c);
}

// Unlike AddNodesClient, this skips the super node step and puts nothing in HaveNewNode.
void NodeManager::AddProxyNode(const Node& node) {
  if (node.IdInfo.Id.size() != kIdBytes) return;
  auto c = std::make_shared<Node>(node);
  c->Type = Node_type_proxy;
  std::unique_lock lock(nodesLock_);
  StoreLocked(c);
}

// Removes the record only; its sessions are not closed here. An unknown id is ignored.
void NodeManager::DelNode(const AddressNet& id) {
  std::unique_lock lock(nodesLock_);
  if (auto it = nodes_.find(id); it != nodes_.end()) EraseLocked(it);
}

// Returns the live record, not a copy: changes made through the pointer show up in the table. The
// pointer stays valid after the node has been erased.
NodePtr NodeManager::FindNode(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : it->second;
}

NodePtr NodeManager::FindNodeInLogic(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  auto it = nodes_.find(id);
  return it != nodes_.end() && IsLogic(it->second->Type) ? it->second : nullptr;
}

std::pair<NodePtr, bool> NodeManager::GetProxyNode(const std::string& id) const {
  std::shared_lock lock(nodesLock_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second->Type != Node_type_proxy) return {nullptr, false};
  return {it->second, true};
}

bool NodeManager::FindOneByOneList(const AddressNet& id) const {
  std::shared_lock lock(nodesLock_);
  auto it = nodes_.find(id);
  return it != nodes_.end() && it->second->Type == Node_type_oneByone;
}

bool NodeManager::IsLogicNode(const AddressNet& id) const { return FindNodeInLogic(id) != nullptr; }

// Returns true when the lists differ and false when they match. The sizes are compared with the
// logic and white-listed nodes together, while each id is then looked up among nodes of all
// classes.
bool NodeManager::EqualLogicNodes(const std::vector<AddressNet>& ids) const {
  std::shared_lock lock(nodesLock_);
  if (ids.size() != IdsOfLocked({Node_type_logic, Node_type_white_list}).size()) return true;
  for (const AddressNet& id : ids) {
    if (!nodes_.contains(id)) return true;
  }
  return false;
}

std::vector<AddressNet> NodeManager::GetLogicNodes() const {
  std::shared_lock lock(nodesLock_);
  return IdsOfLocked({Node_type_logic, Node_type_white_list});
}

std::vector<NodePtr> NodeManager::GetLogicNodeInfo() const {
  std::shared_lock lock(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [_, n] : nodes_) {
    if (IsLogic(n->Type)) out.push_back(n);
  }
  return out;
}

std::vector<AddressNet> NodeManager::GetWhiltListNodes() const {
  std::shared_lock lock(nodesLock_);
  return IdsOfLocked({Node_type_white_list});
}

std::vector<AddressNet> NodeManager::GetNodesClient() const {
  std::shared_lock lock(nodesLock_);
  return IdsOfLocked({Node_type_client});
}

std::vector<AddressNet> NodeManager::GetProxyAll() const {
  std::shared_lock lock(nodesLock_);
  return IdsOfLocked({Node_type_proxy});
}

std::vector<AddressNet> NodeManager::GetOneByOneNodes() const {
  std::shared_lock lock(nodesLock_);
  return IdsOfLocked({Node_type_oneByone});
}

std::vector<AddressNet> NodeManager::GetAllNodesAddr() const {
  std::shared_lock lock(nodesLock_);
  std::vector<AddressNet> out;
  for (const auto& [id, _] : nodes_) out.push_back(id);
  return out;
}

std::vector<NodePtr> NodeManager::GetAllNodes() const {
  std::shared_lock lock(nodesLock_);
  std::vector<NodePtr> out;
  for (const auto& [_, n] : nodes_) out.push_back(n);
  return out;
}

// Selects by class, logic or white list, and doesn't look at IsSuper. Each entry is Addr, a colon
// and the TCP port.
std::vector<std::string> NodeManager::GetSuperNodeIps() const {
  std::shared_lock lock(nodesLock_);
  std::vector<std::string> out;
  for (const auto& [_, n] : nodes_) {
    if (IsLogic(n->Type)) out.push_back(n->Addr + ":" + std::to_string(n->TcpPort));
  }
  return out;
}

// False means that the id has no record yet; it is on the white list all the same and takes effect
// when the node is added.
bool NodeManager::AddWhiteList(const AddressNet& id) {
  // Stored before the lock is taken: an AddNode running at the same time either sees the id on the
  // list or has its record in the table by the time of the lookup below.
  WhiteList.Store(id, 0);
  std::unique_lock lock(nodesLock_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  SetClassLocked(id, *it->second, Node_type_white_list);
  return true;
}

// A node still in the table becomes a logic node without a probe, so it may hold no slot
// afterwards. False means just that there was no record to change.
bool NodeManager::DelWhiteList(const AddressNet& id) {
  WhiteList.Delete(id);
  std::unique_lock lock(nodesLock_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return false;
  SetClassLocked(id, *it->second, Node_type_logic);
  return true;
}

// Doesn't take nodesLock_, which lets the methods above call it while they hold that lock.
bool NodeManager::FindWhiteList(const AddressNet& id) const {
  return WhiteList.Load(id).has_value();
}

// Empty until a node has been accepted as logic or white-listed by AddNode, or as logic by
// AddNode_old.
std::optional<AddressNet> NodeManager::GetSuperPeerId() const {
  std::shared_lock lock(superPeerIdLock_);
  return superPeerId_;
}

void NodeManager::SetSuperPeerId(const AddressNet& id) {
  std::unique_lock lock(superPeerIdLock_);
  superPeerId_ = id;
}

// Can be set once: a non-empty value stays, and later calls are logged and ignored. Setting an
// empty string leaves it open for another call.
void NodeManager::SetMachineID(const std::string& id) {
  if (!NodeSelf) {
    LogError("Node is not init, please op SetMachineID after init!!!!");
    return;
  }
  if (!NodeSelf->MachineIDStr.empty()) {
    LogError("machineId have been set, can not repeat set!!!!");
    return;
  }
  NodeSelf->MachineIDStr = id;
}

std::string NodeManager::GetMachineID() const {
  if (!NodeSelf) {
    LogError("node is not init, you should GetMachineID after init node!!!!");
    return "";
  }
  return NodeSelf->MachineIDStr;
}

// Follows the same set-once rule as SetMachineID.
void NodeManager::SetDevName(const std::string& name) {
  if (!NodeSelf) {
    LogError("node is not init,please op SetDevName after init!!!!");
    return;
  }
  if (!NodeSelf->DevName.empty()) {
    LogError("devName have been set, can not repeat set!!!");
    return;
  }
  NodeSelf->DevName = name;
}

std::string NodeManager::GetDevName() const {
  if (!NodeSelf) {
    LogError("node is not init,please op GetDevName after init!!!!");
    return "";
  }
  return NodeSelf->DevName;
}

// The version may only rise. With 5 on record, 5 returns {5, error} and 6 is stored and returned
// without an error. The first value is thus the version in force after the call, or 0 when there
// is no own node.
std::pair<int64_t, Error> NodeManager::SetConnVer(int64_t v) {
  if (!NodeSelf) {
    LogError("node is not init,please op SetConnVer after init!!!!");
    return {0, Error::New("node is not init,please op SetConnVer after init!!!!")};
  }
  const int64_t current = NodeSelf->ConnVer;
  if (v <= 0) {
    LogError("please input valid connVer!!!!!");
    return {current, Error::New("please input valid connVer!!!!!")};
  }
  if (v <= current) {
    LogError("input connVer must be bigger than record!!!!");
    return {current, Error::New("input connVer must be larger than record")};
  }
  NodeSelf->ConnVer = v;
  return {v, {}};
}

int64_t NodeManager::GetConnVer() const {
  if (!NodeSelf) {
    LogError("node is not init, please op GetConnVer after init!!!!");
    return 0;
  }
  return NodeSelf->ConnVer;
}

// Closes each session whose index differs from the given one, in nodes of all classes. SetGod
// isn't consulted; the index alone decides.
void NodeManager::CloseNotGodNodesUseSessIndex(uint64_t index) {
  std::vector<NodePtr> all;
  {
    // Only the list of nodes is taken under the lock. Close then runs without it, so work it sets
    // off can use this manager.
    std::unique_lock lock(nodesLock_);
    for (const auto& [_, n] : nodes_) all.push_back(n);
  }
  for (const NodePtr& n : all) {
    for (const SessionPtr& s : n->GetSessions()) {
      if (s && s->GetIndex() != index) s->Close();
    }
  }
}

}  // namespace quellnet::nodeStore
