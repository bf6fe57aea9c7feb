#pragma once

// All virtual nodes of the local node: the discovery vnode (index 0, the node itself) and any
// further vnodes by index. The manager creates and destroys them, feeds them candidate
// neighbours, keeps the client vnodes, and picks the XOR-nearest known vnode id for a target
// under the router's candidate rules.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/virtual_node/scope.h"
#include "quellnet/virtual_node/vnode.h"
#include "quellnet/virtual_node/vnodeinfo.h"

namespace quellnet::virtual_node {

class VnodeManager {
 public:
  struct Options {
    size_t searchQueueCapacity = 1000;
    size_t closeQueueCapacity = 1000;
    VnodeTimes times;
    // Life of a client vnode since its last refresh.
    std::chrono::nanoseconds clientLife = config::VNODE_heartbeat_timeout;
    // Client vnodes kept per node id; past it the longest silent of that node gives way.
    size_t clientVnodesPerNode = 256;
  };

  // Builds the discovery vnode for the node manager's own id; its scope and those of later
  // vnodes are children of a scope under the parent.
  VnodeManager(std::shared_ptr<nodeStore::NodeManager> nodeManager, std::stop_token parent,
               std::shared_ptr<AutonomyFinish> autonomyFinish, Options options);
  VnodeManager(std::shared_ptr<nodeStore::NodeManager> nodeManager, std::stop_token parent,
               std::shared_ptr<AutonomyFinish> autonomyFinish)
      : VnodeManager(std::move(nodeManager), std::move(parent), std::move(autonomyFinish),
                     Options{}) {}
  VnodeManager(const VnodeManager&) = delete;
  VnodeManager& operator=(const VnodeManager&) = delete;

  // Own vnodes. Removals announce each removed vnode on the closing queue after the manager's
  // lock is released, in the order of the removals.
  Vnodeinfo AddVnode();
  std::shared_ptr<Vnodeinfo> AddVnodeByIndex(uint64_t index);
  void DelVnodeByIndex(uint64_t index);
  std::shared_ptr<Vnodeinfo> DelVnode();
  void SetupVnodeNumber(uint64_t n);
  void DelSelfVnodeByAddr(const AddressNet& vid);
  void DelUpdownVnodeByAddr(const AddressNetExtend& vid);

  // Listing and lookup.
  std::vector<Vnodeinfo> GetVnodeNumber();
  std::vector<Vnodeinfo> GetVnodeSelf();
  std::map<std::string, Vnodeinfo> GetVnodeAll();
  std::shared_ptr<Vnode> FindVnodeInSelf(const AddressNetExtend& vid);
  bool FindInVnodeSelf(const AddressNetExtend& id);
  std::shared_ptr<Vnodeinfo> FindInVnodeinfoSelf(const AddressNetExtend& id);
  std::vector<Vnodeinfo> FindLogicInVnodeSelf(const AddressNetExtend& id);
  std::shared_ptr<Vnode> FindVnodeInAllSelf(const AddressNet& id);
  std::shared_ptr<Vnodeinfo> FindVnodeinfo(const AddressNetExtend& vid);
  std::shared_ptr<Vnode> GetVnodeDiscover();
  std::shared_ptr<AddressNetExtend> GetVnodeIdByIndex(uint64_t index) const;
  bool CheckNodeinfoExistInSelf(const AddressNet& nid);
  bool IsSelfVnodeNeed(const AddressNet& nid);

  // Feeding logical neighbours: whether any vnode changed.
  bool AddLogicVnodeinfo(const std::vector<Vnodeinfo>& records);
  // The answer to a search made for the own vnode nodeVid, offered to every own vnode; an answer
  // that brings the addressed vnode nothing settles its search. Returns whether the addressed
  // vnode changed.
  bool AddLogicVnodeinfos(const AddressNetExtend& nodeVid, const std::vector<Vnodeinfo>& records);

  // Client vnodes. A record whose id is not the one its node and index give is refused; records
  // found expired are dropped.
  void AddClientVnodeinfo(const Vnodeinfo& record);
  std::vector<std::shared_ptr<VnodeinfoTimeout>> GetClientVnodeinfo();
  size_t ClientVnodeCount();
  void DelClientVnodeinfo(const AddressNet& nid);

  void WaitAutonomyFinish();
  void IsClose() { isClose_ = true; }
  void IsOpen() { isClose_ = false; }
  void Close() {}
  std::shared_ptr<SearchQueue> GetFindVnodeChan() const { return findNearVnodeChan_; }
  std::shared_ptr<CloseQueue> GetCloseVnodeChan() const { return closeVnodeChan_; }
  void RLock() { lock_.lock_shared(); }
  void RUnlock() { lock_.unlock_shared(); }
  // The table by index; only between RLock and RUnlock.
  const std::map<uint64_t, std::shared_ptr<Vnode>>& VnodeMapLocked() const { return VnodeMap_; }

  // Nearest-vnode searches: ids as 32 bytes, empty when there is no candidate. A null exclude
  // excludes nothing; ids whose block count exceeds 2 are not candidates.
  AddressNetExtend FindNearVnodeSearchVnode(const AddressNetExtend& target,
                                            const AddressNetExtend* exclude, bool includeSelf,
                                            bool includeIndex0,
                                            const nodeStore::BlockAddr& blockAddr);
  AddressNetExtend FindNearVnodeP2P(const AddressNetExtend& target, const AddressNetExtend* exclude,
                                    bool includeSelf, const nodeStore::BlockAddr& blockAddr);
  // Every candidate, nearest first; a null target is 0.
  std::vector<AddressNetExtend> FindNearVnodesSearchVnode(const AddressNetExtend* target,
                                                          const AddressNetExtend* exclude,
                                                          bool includeSelf, bool includeIndex0);
  std::shared_ptr<AddressNetExtend> FindNearVnodeInSelf(const AddressNetExtend& target);
  AddressNetExtend FindNearVnodeInSelfAppIndex0(const AddressNetExtend& target, bool includeIndex0);

 private:
  std::shared_ptr<Vnode> NewVnodeAt(uint64_t index);
  uint64_t SmallestFreeLocked() const;
  // Cancels the vnode and queues it for announcement once the lock is released.
  static void RemoveLocked(std::map<uint64_t, std::shared_ptr<Vnode>>::iterator it,
                           std::map<uint64_t, std::shared_ptr<Vnode>>& table,
                           std::vector<std::shared_ptr<Vnode>>& removed);
  static void AnnounceAll(const std::vector<std::shared_ptr<Vnode>>& removed);
  std::map<std::string, Vnodeinfo> Candidates(bool includeSelf, bool includeIndex0, bool p2pRule,
                                              const AddressNetExtend* exclude,
                                              const nodeStore::BlockAddr* blockAddr);
  static std::vector<AddressNetExtend> Nearest(const std::map<std::string, Vnodeinfo>& set,
                                               const AddressNetExtend& target);

  std::shared_mutex lock_;
  std::shared_ptr<Vnode> DiscoverVnodes_;
  std::map<uint64_t, std::shared_ptr<Vnode>> VnodeMap_;
  void EraseClientLocked(const AddressNetExtend& vid);

  std::mutex clientMu_;
  std::unordered_map<std::string, std::shared_ptr<VnodeinfoTimeout>> clientVnode_;
  std::unordered_map<std::string, std::set<std::string>> clientByNid_;  // node id: vnode ids
  const std::shared_ptr<SearchQueue> findNearVnodeChan_;
  const std::shared_ptr<nodeStore::NodeManager> nodeManager_;
  Scope contextRoot_;
  const std::shared_ptr<AutonomyFinish> autonomyFinish_;
  std::atomic<bool> isClose_{false};
  const std::shared_ptr<CloseQueue> closeVnodeChan_;
  const Options options_;
  const AddressNet selfId_;
};

}  // namespace quellnet::virtual_node
