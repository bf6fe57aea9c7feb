/*
 * Runs a virtual node: a background loop sends out search requests for it, and a table holds the
 * neighbours it has learned of. The table is two maps, by vnode id and by node id, both guarded by
 * logicLock_. AddLogicVnodeinfosCheckChange, DeleteNid and DeleteVid signal findVnodeTag_ after a
 * change, and the loop waits on that signal between rounds. A second lock, Lock, guards the
 * separate up and down neighbour lists used for one-by-one routing. Cancelling contextRoot_ ends
 * the loop, which the destructor joins.
 */
#include "quellnet/virtual_node/vnode.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "quellnet/nodeStore/address.h"
#include "quellnet/nodeStore/id.h"
#include "quellnet/nodeStore/logic_ids.h"

namespace quellnet::virtual_node {

using nodeStore::U256;

// Gives null when no record can be built for this index and node; in that case no thread has been
// started.
std::shared_ptr<Vnode> Vnode::NewVnode(uint64_t index, const AddressNet& nid,
                                       std::shared_ptr<SearchQueue> findVnodeChan,
                                       std::stop_token parent,
                                       std::shared_ptr<AutonomyFinish> autonomyFinish,
                                       std::shared_ptr<CloseQueue> closeVnodeChan,
                                       VnodeTimes times) {
  auto self = BuildNodeinfo(index, nid);
  if (self == nullptr) return nullptr;
  return std::make_shared<Vnode>(Private{}, *self, std::move(findVnodeChan), std::move(parent),
                                 std::move(autonomyFinish), std::move(closeVnodeChan), times);
}

// The loop thread starts during construction and uses the other members at once, so loop_ must be
// declared after them: members are initialised in declaration order, not in the order listed here.
Vnode::Vnode(Private, Vnodeinfo self, std::shared_ptr<SearchQueue> findVnodeChan,
             std::stop_token parent, std::shared_ptr<AutonomyFinish> autonomyFinish,
             std::shared_ptr<CloseQueue> closeVnodeChan, VnodeTimes times)
    : Vnode_(std::move(self)),
      findVnodeChan_(std::move(findVnodeChan)),
      contextRoot_(std::move(parent)),
      autonomyFinish_(std::move(autonomyFinish)),
      closeVnodeChan_(std::move(closeVnodeChan)),
      times_(times),
      loop_([this](std::stop_token) { SearchVnode(contextRoot_.Token()); }) {}

Vnode::~Vnode() {
  // Cancelling has to come before the join, which would otherwise wait for a loop that has no
  // reason to end.
  contextRoot_.Cancel();
  if (loop_.joinable()) loop_.join();
}

void Vnode::Announce() {
  // The receiver gets its own copy of the record, so it may outlive this vnode.
  if (closeVnodeChan_) closeVnodeChan_->Send(std::make_shared<Vnodeinfo>(Vnode_));
}

// Cancels before announcing, so whoever receives the record deals with a vnode that is already
// cancelled.
void Vnode::Destroy() {
  Cancel();
  Announce();
}

// Body of the loop thread. The first search waits until the node's autonomy is finished, and after
// that every round waits, builds a list and sends it.
void Vnode::SearchVnode(std::stop_token st) {
  if (autonomyFinish_ && !st.stop_requested()) autonomyFinish_->WaitAutonomyFinish();
  while (!st.stop_requested()) {
    // A signal on findVnodeTag_ can start the round before searchCycle has passed; a stop leaves
    // without building another list.
    if (times_.clock->WaitFor(times_.searchCycle, &findVnodeTag_, st) == utils::Wake::kStop) break;
    auto list = BuildSearchList();
    // A missing queue or a failed Send ends the loop for good; there is no retry.
    if (findVnodeChan_ == nullptr || !findVnodeChan_->Send(std::move(list), st)) break;
  }
  // Both breaks lead here too, so threads waiting on stopped_ are woken however the loop ended.
  stopped_ = true;
  stopped_.notify_all();
}

// The first request has an empty target and each further one names a neighbour, so three
// neighbours give four requests. The records are copied, which lets the list be used after the
// lock is released.
std::shared_ptr<SearchList> Vnode::BuildSearchList() const {
  auto list = std::make_shared<SearchList>();
  list->push_back(std::make_shared<FindVnodeVO>(FindVnodeVO{Vnode_, {}}));
  std::shared_lock lock(logicLock_);
  for (const auto& [_, r] : LogicalNode) {
    list->push_back(std::make_shared<FindVnodeVO>(FindVnodeVO{Vnode_, *r}));
  }
  return list;
}

void Vnode::WaitAutonomyFinish() {
  auto st = contextRoot_.Token();
  if (times_.clock->WaitFor(times_.autonomyWait, &autonomyFinishChan_, st) == utils::Wake::kStop)
    return;
  // The signal is raised again for the next waiter, and also after a timeout, so that
  // CheckAutonomyFinish then reports true. A stop returns earlier and leaves it unset.
  autonomyFinishChan_.Notify();
}

bool Vnode::CheckAutonomyFinish() {
  if (!autonomyFinishChan_.TryTake()) return false;
  // TryTake consumes the signal, so it is put back; otherwise a second check would report false.
  autonomyFinishChan_.Notify();
  return true;
}

// The caller must hold logicLock_ exclusively. Returns true only if the record got a place in the
// table.
bool Vnode::AddLogicVnodeinfoLocked(const Vnodeinfo& record) {
  // A record whose id is not the one its node and index give is made up: taken in, it would
  // hold a place, and draw messages, meant for the vnode that owns the id.
  if (record.Index == 0 || record.Vid == Vnode_.Vid || !record.Check()) return false;
  // The ids are rebuilt from the present table on each call, so the choice of what to keep and
  // what to displace always starts from its current contents.
  nodeStore::Ids ids(Vnode_.Vid, nodeStore::TableLevel());
  for (const auto& [vid, _] : LogicalNode) ids.AddId(vid);
  auto [took, displaced] = ids.AddId(record.Vid);
  if (!took) return false;
  auto ref = std::make_shared<const Vnodeinfo>(record);
  LogicalNode[record.Vid] = ref;
  LogicalNodeIndexNID[record.Nid][record.Vid] = ref;
  // Displaced ids leave through the common erase, which clears them from both maps.
  for (const std::string& id : displaced) EraseLogicalLocked(id);
  return true;
}

bool Vnode::EraseLogicalLocked(const std::string& vid) {
  auto it = LogicalNode.find(vid);
  if (it == LogicalNode.end()) return false;
  // This copy keeps the record alive after its map entries are gone; its Nid and Vid are still
  // needed below.
  Ref r = it->second;
  LogicalNode.erase(it);
  auto node = LogicalNodeIndexNID.find(r->Nid);
  if (node != LogicalNodeIndexNID.end()) {
    node->second.erase(r->Vid);
    // An empty group must not remain, since IndexedNodes and CheckVnodeinfoExistByNid take the
    // mere presence of a node as proof that it has vnodes.
    if (node->second.empty()) LogicalNodeIndexNID.erase(node);
  }
  return true;
}

bool Vnode::AddLogicVnodeinfos(const std::vector<Vnodeinfo>& list) {
  std::unique_lock lock(logicLock_);
  bool changed = false;
  // The call stands left of the ||, so each record is tried even after an earlier one changed the
  // table.
  for (const Vnodeinfo& r : list) changed = AddLogicVnodeinfoLocked(r) || changed;
  return changed;
}

bool Vnode::AddLogicVnodeinfosCheckChange(const std::vector<Vnodeinfo>& list) {
  bool changed = AddLogicVnodeinfos(list);
  // The signal is sent after the table lock has been released, so the woken loop can read the
  // table at once.
  if (changed) findVnodeTag_.Notify();
  return changed;
}

// True when the list names at least one vnode id that the table lacks. An empty list gives false,
// and neighbours found only in the table make no difference.
bool Vnode::EqualLogicNodes(const std::vector<Vnodeinfo>& list) const {
  std::shared_lock lock(logicLock_);
  for (const Vnodeinfo& r : list) {
    if (!LogicalNode.contains(r.Vid)) return true;
  }
  return false;
}

std::vector<Vnodeinfo> Vnode::GetVnodeinfoAllNotSelf() const {
  std::shared_lock lock(logicLock_);
  std::vector<Vnodeinfo> out;
  out.reserve(LogicalNode.size());
  for (const auto& [_, r] : LogicalNode) out.push_back(*r);
  return out;
}

// The result is a copy, so changing it does not touch the table; an unknown id gives null.
std::shared_ptr<Vnodeinfo> Vnode::FindVnodeinfo(const AddressNetExtend& vid) const {
  std::shared_lock lock(logicLock_);
  auto it = LogicalNode.find(vid);
  return it == LogicalNode.end() ? nullptr : std::make_shared<Vnodeinfo>(*it->second);
}

bool Vnode::CheckVnodeinfoExistByNid(const AddressNet& nid) const {
  std::shared_lock lock(logicLock_);
  if (LogicalNodeIndexNID.contains(nid)) return true;
  // The scan finds records whose node has no entry in the index, as can happen after VnodeDelAddr
  // removes a node's whole group.
  return std::any_of(LogicalNode.begin(), LogicalNode.end(),
                     [&](const auto& e) { return e.second->Nid == nid; });
}

std::vector<AddressNet> Vnode::IndexedNodes() const {
  std::shared_lock lock(logicLock_);
  std::vector<AddressNet> out;
  for (const auto& [nid, _] : LogicalNodeIndexNID) out.push_back(nid);
  return out;
}

std::vector<AddressNetExtend> Vnode::IndexedVnodes(const AddressNet& nid) const {
  std::shared_lock lock(logicLock_);
  std::vector<AddressNetExtend> out;
  auto it = LogicalNodeIndexNID.find(nid);
  if (it != LogicalNodeIndexNID.end()) {
    for (const auto& [vid, _] : it->second) out.push_back(vid);
  }
  return out;
}

// The result says whether the index knew the node. Records found only by the scan still count as a
// change and wake the search loop, even though the result is then false.
bool Vnode::DeleteNid(const AddressNet& nid) {
  bool had = false, changed = false;
  {
    std::unique_lock lock(logicLock_);
    auto node = LogicalNodeIndexNID.find(nid);
    if (node != LogicalNodeIndexNID.end()) {
      had = true;
      for (const auto& [vid, _] : node->second) LogicalNode.erase(vid);
      LogicalNodeIndexNID.erase(node);
      changed = true;
    }
    // Records the index missed.
    for (auto it = LogicalNode.begin(); it != LogicalNode.end();) {
      if (it->second->Nid == nid) {
        it = LogicalNode.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }
  if (changed) findVnodeTag_.Notify();
  return had;
}

// The result tells whether the index had the record's node, not whether a record was removed. Say
// V is stored under node A and the caller names node B: V is removed with A's reference, but the
// result is false if B was not indexed.
bool Vnode::DeleteVid(const Vnodeinfo* record) {
  if (record == nullptr || record->Nid.empty() || record->Vid.empty()) return false;
  bool found = false, removed = false;
  {
    std::unique_lock lock(logicLock_);
    auto node = LogicalNodeIndexNID.find(record->Nid);
    if (node != LogicalNodeIndexNID.end()) {
      found = true;
      node->second.erase(record->Vid);
      if (node->second.empty()) LogicalNodeIndexNID.erase(node);
    }
    // Also drops the by-node reference when the record stored under this vnode id names another
    // node than the caller's.
    removed = EraseLogicalLocked(record->Vid);
  }
  if (!removed && !found) return false;
  findVnodeTag_.Notify();
  return found;
}

void Vnode::VnodeDelAddr(const AddressNetExtend& id) {
  // Lock is taken before logicLock_; code that needs both must keep this order to avoid a
  // deadlock. It also keeps GetOnebyoneVnodeInfo from running between the two deletions below.
  std::unique_lock oneByOne(Lock);
  DownVnodeInfo.Delete(id);
  UpVnodeInfo.Delete(id);
  {
    std::unique_lock lock(logicLock_);
    EraseLogicalLocked(id);
    // The id of a discovery vnode is also its node's id.
    LogicalNodeIndexNID.erase(id);
  }
  clientVnode.Delete(id);
}

std::vector<VnodeinfoS> Vnode::Values(const nodeStore::ConcurrentMap<VnodeinfoS>& m) {
  std::vector<VnodeinfoS> out;
  for (const std::string& k : m.Keys()) {
    // A key may be removed between Keys and Load; it is then skipped.
    if (auto v = m.Load(k)) out.push_back(std::move(*v));
  }
  return out;
}

// Lists the down neighbours, then the up neighbours, and last this vnode itself with an empty
// address and zero ports.
std::vector<VnodeinfoS> Vnode::GetOnebyoneVnodeInfo() {
  std::shared_lock lock(Lock);
  std::vector<VnodeinfoS> out = Values(DownVnodeInfo);
  for (VnodeinfoS& v : Values(UpVnodeInfo)) out.push_back(std::move(v));
  out.push_back(VnodeinfoS{Vnode_.Nid, Vnode_.Index, Vnode_.Vid, "", 0, 0, 0});
  return out;
}

// Returns the records in the sorted order of their ids, and how many ids are greater than self. If
// two records share an id, the later one fills both places, so the length stays that of the input.
std::pair<std::vector<VnodeinfoS>, size_t> Vnode::GetSortAddressNetExtend(
    const std::vector<VnodeinfoS>& list, const AddressNetExtend& self) {
  std::map<std::string, VnodeinfoS> byText;
  nodeStore::IdDESC ids;
  for (const VnodeinfoS& r : list) {
    byText[B58String(r.Vid)] = r;
    ids.ids.push_back(U256::FromBytes(r.Vid));
  }
  ids.Sort();
  const U256 s = U256::FromBytes(self);
  size_t above = 0;
  std::vector<VnodeinfoS> out;
  out.reserve(ids.ids.size());
  for (const U256& n : ids.ids) {
    if (n > s) above++;
    auto it = byText.find(B58String(n.FullBytes(32)));
    // An id that does not map back to its text gets an empty record, which keeps positions in step
    // with the count.
    out.push_back(it == byText.end() ? VnodeinfoS{} : it->second);
  }
  return {std::move(out), above};
}

std::tuple<std::shared_ptr<AddressNet>, std::shared_ptr<AddressNetExtend>, bool>
Vnode::SearchAVnodeByOnebyone(const std::vector<VnodeinfoS>* candidates,
                              const AddressNet& target) const {
  if (candidates == nullptr || candidates->empty()) return {nullptr, nullptr, true};
  auto [sorted, above] = GetSortAddressNetExtend(*candidates, target);
  // With ids 9, 5 and 2 in descending order, target 3 has two ids above it and picks 5, the
  // smallest of those. Target 10 has none above and picks 9; target 1 has all three above and
  // picks 2.
  const VnodeinfoS& chosen = above == 0               ? sorted.front()
                             : above == sorted.size() ? sorted.back()
                                                      : sorted[above - 1];
  // The last value is true when the chosen vnode is not this one. Without candidates it is true as
  // well, with both pointers null, so callers must check the pointers first.
  return {std::make_shared<AddressNet>(chosen.Nid), std::make_shared<AddressNetExtend>(chosen.Vid),
          chosen.Vid != Vnode_.Vid};
}

}  // namespace quellnet::virtual_node
