/*
 * Keeps the local node's vnodes in a table by index and answers lookups, neighbour updates and
 * nearest-id searches from what those vnodes hold. lock_ guards the table and clientMu_ the two
 * client maps, and the two are not held together. A removal has two stages: the vnode is cancelled
 * and taken out of the table under lock_, then announced once the lock is released. Searches
 * gather the known records into a map, filter it, and rank the ids left by their distance to the
 * target. Several lookups take lock_ themselves, so callers run them before locking: one thread
 * must not lock a shared_mutex twice.
 */
#include "quellnet/virtual_node/vnode_manager.h"

#include "quellnet/nodeStore/id.h"
#include "quellnet/nodeStore/logic_ids.h"

namespace quellnet::virtual_node {

using nodeStore::U256;

// Members are initialised in the order the class declares them, so nodeManager_ is already set
// when selfId_ is read through it. The node manager and its NodeSelf must not be null.
VnodeManager::VnodeManager(std::shared_ptr<nodeStore::NodeManager> nodeManager,
                           std::stop_token parent, std::shared_ptr<AutonomyFinish> autonomyFinish,
                           Options options)
    : findNearVnodeChan_(std::make_shared<SearchQueue>(options.searchQueueCapacity)),
      nodeManager_(std::move(nodeManager)),
      contextRoot_(std::move(parent)),
      autonomyFinish_(std::move(autonomyFinish)),
      closeVnodeChan_(std::make_shared<CloseQueue>(options.closeQueueCapacity)),
      options_(options),
      selfId_(nodeManager_->NodeSelf->IdInfo.Id) {
  // The discovery vnode is reachable both through DiscoverVnodes_ and as index 0 of the table.
  // Loops that handle it separately therefore skip index 0, so that it is not handled twice.
  DiscoverVnodes_ = NewVnodeAt(0);
  VnodeMap_[0] = DiscoverVnodes_;
}

// Every vnode shares the manager's search queue, closing queue and autonomy callback, and its stop
// token comes from contextRoot_, so cancelling that scope reaches them all. The result is null for
// an index above max_vnode_index.
std::shared_ptr<Vnode> VnodeManager::NewVnodeAt(uint64_t index) {
  return Vnode::NewVnode(index, selfId_, findNearVnodeChan_, contextRoot_.Token(), autonomyFinish_,
                         closeVnodeChan_, options_.times);
}

// Counts up from 1, so index 0 is not handed out and gaps are filled first: with 0, 1 and 3 in use
// the result is 2. The answer holds only while the caller keeps lock_.
uint64_t VnodeManager::SmallestFreeLocked() const {
  uint64_t k = 1;
  while (VnodeMap_.contains(k)) k++;
  return k;
}

void VnodeManager::RemoveLocked(std::map<uint64_t, std::shared_ptr<Vnode>>::iterator it,
                                std::map<uint64_t, std::shared_ptr<Vnode>>& table,
                                std::vector<std::shared_ptr<Vnode>>& removed) {
  // Needs lock_ held exclusively. The erase invalidates the iterator, so a looping caller must
  // fetch the next one beforehand. The copy in removed keeps the vnode alive past the erase, so
  // its destruction, which has to end the search thread, does not happen under the lock.
  it->second->Cancel();
  removed.push_back(it->second);
  table.erase(it);
}

// The closing queue's reader may need the manager's lock, so nobody waits on that queue while
// holding it.
void VnodeManager::AnnounceAll(const std::vector<std::shared_ptr<Vnode>>& removed) {
  for (const auto& v : removed) v->Announce();
}

Vnodeinfo VnodeManager::AddVnode() {
  std::unique_lock lock(lock_);
  // Choosing the index and filling it happen under one exclusive lock; otherwise two callers could
  // pick the same free index.
  const uint64_t k = SmallestFreeLocked();
  auto v = NewVnodeAt(k);
  VnodeMap_[k] = v;
  return v->GetSelfVnodeinfo();
}

std::shared_ptr<Vnodeinfo> VnodeManager::AddVnodeByIndex(uint64_t index) {
  // Checked first because NewVnodeAt gives null for such an index, and the code below uses the
  // vnode unconditionally.
  if (index > max_vnode_index) return nullptr;
  std::unique_lock lock(lock_);
  // Asking for an index already in use changes nothing and returns the existing vnode's record.
  if (auto it = VnodeMap_.find(index); it != VnodeMap_.end()) {
    return std::make_shared<Vnodeinfo>(it->second->GetSelfVnodeinfo());
  }
  auto v = NewVnodeAt(index);
  VnodeMap_[index] = v;
  // The new vnode is already in the table, so a size above 1 means there are siblings. Their
  // records become its first candidate neighbours, and a change wakes its search loop at once
  // instead of after a full cycle. The siblings are not told of the new vnode here.
  if (VnodeMap_.size() > 1) {
    std::vector<Vnodeinfo> others;
    for (const auto& [i, o] : VnodeMap_) {
      if (i != index) others.push_back(o->GetSelfVnodeinfo());
    }
    v->AddLogicVnodeinfosCheckChange(others);
  }
  return std::make_shared<Vnodeinfo>(v->GetSelfVnodeinfo());
}

void VnodeManager::DelVnodeByIndex(uint64_t index) {
  std::vector<std::shared_ptr<Vnode>> removed;
  {
    std::unique_lock lock(lock_);
    if (auto it = VnodeMap_.find(index); it != VnodeMap_.end())
      RemoveLocked(it, VnodeMap_, removed);
  }
  AnnounceAll(removed);
}

std::shared_ptr<Vnodeinfo> VnodeManager::DelVnode() {
  std::vector<std::shared_ptr<Vnode>> removed;
  {
    std::unique_lock lock(lock_);
    // Removes the end of the unbroken run that starts at 1, not the highest index: with 0, 1, 2
    // and 5 in use, the smallest free index is 3, so vnode 2 goes and 5 stays. If index 1 is free
    // there is no run, and the result is null.
    const uint64_t k = SmallestFreeLocked();
    if (k - 1 < 1) return nullptr;
    RemoveLocked(VnodeMap_.find(k - 1), VnodeMap_, removed);
  }
  AnnounceAll(removed);
  return std::make_shared<Vnodeinfo>(removed.front()->GetSelfVnodeinfo());
}

void VnodeManager::SetupVnodeNumber(uint64_t n) {
  std::vector<std::shared_ptr<Vnode>> removed;
  {
    std::unique_lock lock(lock_);
    // The size includes index 0, so n counts the discovery vnode as well.
    const uint64_t m = VnodeMap_.size();
    if (n < m) {
      uint64_t drop = m - n;
      // Shrinking takes the lowest indexes first but passes over 0. From 0 to 4 with n = 3, drop
      // is 2, so 1 and 2 go and 0, 3 and 4 remain. With n = 0 the loop reaches the end of the
      // table with index 0 still there.
      for (auto it = VnodeMap_.begin(); it != VnodeMap_.end() && drop > 0;) {
        if (it->first == 0) {
          ++it;
          continue;
        }
        auto next = std::next(it);
        RemoveLocked(it, VnodeMap_, removed);
        it = next;
        drop--;
      }
    } else {
      // Growing fills gaps before extending: with 0 and 3 in use and n = 4, two rounds add 1 and
      // 2.
      for (uint64_t i = m; i < n; i++) {
        const uint64_t k = SmallestFreeLocked();
        VnodeMap_[k] = NewVnodeAt(k);
      }
    }
  }
  AnnounceAll(removed);
}

void VnodeManager::DelSelfVnodeByAddr(const AddressNet& vid) {
  std::vector<std::shared_ptr<Vnode>> removed;
  {
    std::unique_lock lock(lock_);
    for (auto it = VnodeMap_.begin(); it != VnodeMap_.end();) {
      auto next = std::next(it);
      // A vnode at index 1 or above with this id is removed; each other one, index 0 included,
      // only forgets the id from its tables.
      if (it->first >= 1 && it->second->GetSelfVnodeinfo().Vid == vid) {
        RemoveLocked(it, VnodeMap_, removed);
      } else {
        it->second->VnodeDelAddr(vid);
      }
      it = next;
    }
  }
  AnnounceAll(removed);
}

void VnodeManager::DelUpdownVnodeByAddr(const AddressNetExtend& vid) {
  // An own vnode's id is left alone. This check takes lock_ in shared mode and releases it, so it
  // has to come before the lock further down.
  if (FindInVnodeSelf(vid)) return;
  DiscoverVnodes_->VnodeDelAddr(vid);
  {
    std::lock_guard lock(clientMu_);
    EraseClientLocked(vid);
  }
  std::shared_lock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) v->VnodeDelAddr(vid);
}

std::vector<Vnodeinfo> VnodeManager::GetVnodeNumber() {
  std::shared_lock lock(lock_);
  std::vector<Vnodeinfo> out;
  for (const auto& [i, v] : VnodeMap_) {
    if (i >= 1) out.push_back(v->GetSelfVnodeinfo());
  }
  return out;
}

std::vector<Vnodeinfo> VnodeManager::GetVnodeSelf() {
  // The discovery record comes first, then the others by ascending index. GetVnodeNumber locks
  // lock_, so the caller must not hold it.
  std::vector<Vnodeinfo> out{DiscoverVnodes_->GetSelfVnodeinfo()};
  for (Vnodeinfo& v : GetVnodeNumber()) out.push_back(std::move(v));
  return out;
}

std::map<std::string, Vnodeinfo> VnodeManager::GetVnodeAll() {
  std::map<std::string, Vnodeinfo> out;
  auto add = [&](const Vnode& v) {
    Vnodeinfo self = v.GetSelfVnodeinfo();
    // Keyed by vnode id, so an id known to several vnodes appears once, with the record written
    // last.
    out[self.Vid] = self;
    for (Vnodeinfo& r : v.GetVnodeinfoAllNotSelf()) out[r.Vid] = std::move(r);
  };
  add(*DiscoverVnodes_);
  std::shared_lock lock(lock_);
  for (const auto& [i, v] : VnodeMap_) {
    if (i >= 1) add(*v);
  }
  return out;
}

std::shared_ptr<Vnode> VnodeManager::FindVnodeInSelf(const AddressNetExtend& vid) {
  std::shared_lock lock(lock_);
  if (DiscoverVnodes_->GetSelfVnodeinfo().Vid == vid) return DiscoverVnodes_;
  for (const auto& [_, v] : VnodeMap_) {
    if (v->GetSelfVnodeinfo().Vid == vid) return v;
  }
  return nullptr;
}

bool VnodeManager::FindInVnodeSelf(const AddressNetExtend& id) {
  return FindInVnodeinfoSelf(id) != nullptr;
}

std::shared_ptr<Vnodeinfo> VnodeManager::FindInVnodeinfoSelf(const AddressNetExtend& id) {
  for (const Vnodeinfo& v : GetVnodeSelf()) {
    if (v.Vid == id) return std::make_shared<Vnodeinfo>(v);
  }
  return nullptr;
}

std::vector<Vnodeinfo> VnodeManager::FindLogicInVnodeSelf(const AddressNetExtend& id) {
  if (!FindInVnodeSelf(id)) return {};
  return DiscoverVnodes_->GetVnodeinfoAllNotSelf();
}

std::shared_ptr<Vnode> VnodeManager::FindVnodeInAllSelf(const AddressNet& id) {
  std::unique_lock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) {
    if (v->GetSelfVnodeinfo().Vid == id) return v;
  }
  return nullptr;
}

std::shared_ptr<Vnodeinfo> VnodeManager::FindVnodeinfo(const AddressNetExtend& vid) {
  std::shared_lock lock(lock_);
  if (DiscoverVnodes_->GetSelfVnodeinfo().Vid == vid) {
    return std::make_shared<Vnodeinfo>(DiscoverVnodes_->GetSelfVnodeinfo());
  }
  if (auto r = DiscoverVnodes_->FindVnodeinfo(vid)) return r;
  for (const auto& [_, v] : VnodeMap_) {
    if (auto r = v->FindVnodeinfo(vid)) return r;
  }
  return nullptr;
}

std::shared_ptr<Vnode> VnodeManager::GetVnodeDiscover() {
  std::unique_lock lock(lock_);
  return DiscoverVnodes_;
}

std::shared_ptr<AddressNetExtend> VnodeManager::GetVnodeIdByIndex(uint64_t index) const {
  // The id is computed from the index and the node id alone; no vnode with that index needs to
  // exist.
  auto vid = DeriveVid(index, selfId_);
  return vid ? std::make_shared<AddressNetExtend>(std::move(*vid)) : nullptr;
}

bool VnodeManager::CheckNodeinfoExistInSelf(const AddressNet& nid) {
  if (nid == selfId_) return true;
  std::shared_lock lock(lock_);
  if (DiscoverVnodes_->CheckVnodeinfoExistByNid(nid)) return true;
  for (const auto& [_, v] : VnodeMap_) {
    if (v->CheckVnodeinfoExistByNid(nid)) return true;
  }
  return false;
}

bool VnodeManager::IsSelfVnodeNeed(const AddressNet& nid) {
  // Must precede the lock below, because it locks lock_ itself.
  if (CheckNodeinfoExistInSelf(nid)) return true;
  std::shared_lock lock(lock_);
  for (const auto& [_, v] : VnodeMap_) {
    for (const VnodeinfoS& r : v->GetOnebyoneVnodeInfo()) {
      // The argument is compared with both node id and vnode id, so either kind of id finds a
      // match. The list also contains each vnode's own record.
      if (r.Nid == nid || r.Vid == nid) return true;
    }
  }
  return false;
}

bool VnodeManager::AddLogicVnodeinfo(const std::vector<Vnodeinfo>& records) {
  std::shared_lock lock(lock_);
  bool changed = DiscoverVnodes_->AddLogicVnodeinfosCheckChange(records);
  for (const auto& [i, v] : VnodeMap_) {
    // The call stands left of the || so that it runs for every vnode; the other way round, the
    // first change would keep the records from the remaining vnodes.
    if (i >= 1) changed = v->AddLogicVnodeinfosCheckChange(records) || changed;
  }
  return changed;
}

bool VnodeManager::AddLogicVnodeinfos(const AddressNetExtend& nodeVid,
                                      const std::vector<Vnodeinfo>& records) {
  std::shared_lock lock(lock_);
  bool addressedChanged = false;
  auto offer = [&](Vnode& v, bool addressed) {
    bool changed = v.AddLogicVnodeinfosCheckChange(records);
    // Only the addressed vnode affects the result or gets its autonomy token. If the answer
    // changed it, its search loop is woken and the search goes on; if not, the token is set. An id
    // that matches no own vnode still has its records offered to all, and the result is false.
    if (!addressed) return;
    if (changed) {
      addressedChanged = true;
    } else {
      v.SetAutonomyFinish();
    }
  };
  const bool discovery = nodeVid == DiscoverVnodes_->GetSelfVnodeinfo().Vid;
  offer(*DiscoverVnodes_, discovery);
  for (const auto& [i, v] : VnodeMap_) {
    if (i >= 1) offer(*v, !discovery && v->GetSelfVnodeinfo().Vid == nodeVid);
  }
  return addressedChanged;
}

// Needs clientMu_ held. Both client maps are updated together, and a node's set is dropped once
// empty, so each id in clientByNid_ has its record in clientVnode_. The record goes last because
// its Nid is needed to find the set.
void VnodeManager::EraseClientLocked(const AddressNetExtend& vid) {
  auto it = clientVnode_.find(vid);
  if (it == clientVnode_.end()) return;
  auto node = clientByNid_.find(it->second->Nid);
  if (node != clientByNid_.end()) {
    node->second.erase(vid);
    if (node->second.empty()) clientByNid_.erase(node);
  }
  clientVnode_.erase(it);
}

void VnodeManager::AddClientVnodeinfo(const Vnodeinfo& record) {
  if (!record.Check()) return;
  std::lock_guard lock(clientMu_);
  // A known client only has its time refreshed; it takes no new place, so the bound does not
  // matter.
  if (auto it = clientVnode_.find(record.Vid); it != clientVnode_.end()) {
    it->second->FlashTime();
    return;
  }
  const size_t bound = options_.clientVnodesPerNode;
  if (bound == 0) return;
  // Makes room before inserting, so a node's set does not grow past the bound. With a bound of 256
  // and 256 live records, one is evicted and the new one brings the count back to 256.
  if (auto node = clientByNid_.find(record.Nid);
      node != clientByNid_.end() && node->second.size() >= bound) {
    // The node's expired records go first; when none has, its longest silent one.
    std::vector<std::string> expired;
    // Points into the set being scanned, so it is valid only until the first erase. The ids in
    // expired are copies for the same reason: EraseClientLocked changes that set and may remove
    // it.
    const std::string* oldest = nullptr;
    for (const std::string& vid : node->second) {
      const auto& v = clientVnode_.at(vid);
      if (v->CheckTimeout(options_.clientLife)) expired.push_back(vid);
      if (!oldest || v->Timeout() < clientVnode_.at(*oldest)->Timeout()) oldest = &vid;
    }
    if (expired.empty()) expired.push_back(*oldest);
    for (const std::string& vid : expired) EraseClientLocked(vid);
  }
  clientVnode_.emplace(record.Vid, CreateVnodeinfoTimeout(record, *options_.times.clock));
  clientByNid_[record.Nid].insert(record.Vid);
}

std::vector<std::shared_ptr<VnodeinfoTimeout>> VnodeManager::GetClientVnodeinfo() {
  std::lock_guard lock(clientMu_);
  std::vector<std::shared_ptr<VnodeinfoTimeout>> out;
  // Expired ids are collected first and erased after the loop, since erasing the current entry
  // would break the iteration. The records returned are shared, so a later refresh shows through
  // them.
  std::vector<std::string> expired;
  for (const auto& [vid, v] : clientVnode_) {
    if (v->CheckTimeout(options_.clientLife)) {
      expired.push_back(vid);
    } else {
      out.push_back(v);
    }
  }
  for (const std::string& vid : expired) EraseClientLocked(vid);
  return out;
}

size_t VnodeManager::ClientVnodeCount() {
  std::lock_guard lock(clientMu_);
  // May include expired records that no listing or insertion has cleared yet.
  return clientVnode_.size();
}

void VnodeManager::DelClientVnodeinfo(const AddressNet& nid) {
  std::lock_guard lock(clientMu_);
  auto node = clientByNid_.find(nid);
  if (node == clientByNid_.end()) return;
  for (const std::string& vid : node->second) clientVnode_.erase(vid);
  clientByNid_.erase(node);
}

void VnodeManager::WaitAutonomyFinish() {
  // The flag is tested only on entry; setting it later does not end a wait already begun.
  if (isClose_) return;
  DiscoverVnodes_->WaitAutonomyFinish();
  // The pointers are copied so that lock_ is free during the waits; holding it would block every
  // call that adds or removes a vnode. The copies also keep a vnode alive if it is removed
  // meanwhile.
  std::vector<std::shared_ptr<Vnode>> table;
  {
    std::shared_lock lock(lock_);
    for (const auto& [i, v] : VnodeMap_) {
      if (i >= 1) table.push_back(v);
    }
  }
  for (const auto& v : table) v->WaitAutonomyFinish();
}

std::map<std::string, Vnodeinfo> VnodeManager::Candidates(bool includeSelf, bool includeIndex0,
                                                          bool p2pRule,
                                                          const AddressNetExtend* exclude,
                                                          const nodeStore::BlockAddr* blockAddr) {
  std::map<std::string, Vnodeinfo> set = GetVnodeAll();
  if (blockAddr != nullptr) {
    std::erase_if(set, [&](const auto& e) {
      auto b = blockAddr->find(e.first);
      // A count of 2 still passes; 3 is dropped.
      return b != blockAddr->end() && b->second > 2;
    });
  }
  const std::vector<Vnodeinfo> own = GetVnodeSelf();
  if (includeSelf) {
    // This drops every record with index 0, those of other nodes included, not just the own
    // discovery vnode.
    if (!p2pRule && !includeIndex0) {
      std::erase_if(set, [](const auto& e) { return e.second.Index == 0; });
    }
    for (const Vnodeinfo& v : own) {
      // Runs after the block filter, so own records put back here are present whatever their block
      // count. Under the P2P rule the own index 0 is not put back: it stays only if the filter
      // left it in.
      if (v.Index >= 1 || (!p2pRule && includeIndex0)) set[v.Vid] = v;
    }
  } else {
    // Own ids must be erased explicitly, since GetVnodeAll includes them.
    for (const Vnodeinfo& v : own) set.erase(v.Vid);
  }
  // Comes last so that the excluded id stays out even if it was just put back as an own record.
  if (exclude != nullptr) set.erase(*exclude);
  return set;
}

std::vector<AddressNetExtend> VnodeManager::Nearest(const std::map<std::string, Vnodeinfo>& set,
                                                    const AddressNetExtend& target) {
  // Ids are ranked as 256-bit numbers by XOR distance: for target 5, id 4 (distance 1) comes
  // before id 7 (distance 2). Writing 32 full bytes keeps leading zeros, so the results match the
  // ids used as keys elsewhere.
  nodeStore::Kademlia k(set.size());
  for (const auto& [vid, _] : set) k.Add(vid);
  std::vector<AddressNetExtend> out;
  for (const U256& n : k.Get(U256::FromBytes(target))) out.push_back(n.FullBytes(32));
  return out;
}

AddressNetExtend VnodeManager::FindNearVnodeSearchVnode(const AddressNetExtend& target,
                                                        const AddressNetExtend* exclude,
                                                        bool includeSelf, bool includeIndex0,
                                                        const nodeStore::BlockAddr& blockAddr) {
  auto ids = Nearest(Candidates(includeSelf, includeIndex0, false, exclude, &blockAddr), target);
  return ids.empty() ? AddressNetExtend{} : ids.front();
}

AddressNetExtend VnodeManager::FindNearVnodeP2P(const AddressNetExtend& target,
                                                const AddressNetExtend* exclude, bool includeSelf,
                                                const nodeStore::BlockAddr& blockAddr) {
  auto ids = Nearest(Candidates(includeSelf, false, true, exclude, &blockAddr), target);
  return ids.empty() ? AddressNetExtend{} : ids.front();
}

std::vector<AddressNetExtend> VnodeManager::FindNearVnodesSearchVnode(
    const AddressNetExtend* target, const AddressNetExtend* exclude, bool includeSelf,
    bool includeIndex0) {
  return Nearest(Candidates(includeSelf, includeIndex0, false, exclude, nullptr),
                 target == nullptr ? AddressNetExtend{} : *target);
}

std::shared_ptr<AddressNetExtend> VnodeManager::FindNearVnodeInSelf(
    const AddressNetExtend& target) {
  std::map<std::string, Vnodeinfo> set;
  for (const Vnodeinfo& v : GetVnodeSelf()) set[v.Vid] = v;
  auto ids = Nearest(set, target);
  return ids.empty() ? nullptr : std::make_shared<AddressNetExtend>(ids.front());
}

AddressNetExtend VnodeManager::FindNearVnodeInSelfAppIndex0(const AddressNetExtend& target,
                                                            bool includeIndex0) {
  std::map<std::string, Vnodeinfo> set;
  for (const Vnodeinfo& v : GetVnodeSelf()) {
    // With includeIndex0 false and no vnode besides the discovery one, the set stays empty and so
    // does the returned id.
    if (v.Index >= 1 || includeIndex0) set[v.Vid] = v;
  }
  auto ids = Nearest(set, target);
  return ids.empty() ? AddressNetExtend{} : ids.front();
}

}  // namespace quellnet::virtual_node
