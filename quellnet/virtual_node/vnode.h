#pragma once

// One virtual node of the local node and what it knows of the id space around its vnode id: its
// logical neighbours (the known vnodes nearest to its target points, by the logic-id rule), the
// same grouped by node, and the one-by-one tables the host fills. A search loop hands the host a
// search list whenever the logical neighbours change, and every cycle otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/virtual_node/scope.h"
#include "quellnet/virtual_node/vnodeinfo.h"
#include "utils/chan.h"
#include "utils/clock.h"

namespace quellnet::virtual_node {

using SearchList = std::vector<std::shared_ptr<FindVnodeVO>>;
using SearchQueue = utils::Chan<std::shared_ptr<SearchList>>;
using CloseQueue = utils::Chan<std::shared_ptr<Vnodeinfo>>;

struct VnodeTimes {
  utils::Clock* clock = &utils::Clock::Real();
  std::chrono::nanoseconds searchCycle = std::chrono::seconds(6000);
  std::chrono::nanoseconds autonomyWait = std::chrono::seconds(60);
};

class Vnode {
 public:
  // Starts the search loop; null above max_vnode_index. The loop first waits once for the
  // host's autonomy (which must return for the vnode to be destroyed).
  static std::shared_ptr<Vnode> NewVnode(uint64_t index, const AddressNet& nid,
                                         std::shared_ptr<SearchQueue> findVnodeChan,
                                         std::stop_token parent,
                                         std::shared_ptr<AutonomyFinish> autonomyFinish,
                                         std::shared_ptr<CloseQueue> closeVnodeChan,
                                         VnodeTimes times = {});
  ~Vnode();
  Vnode(const Vnode&) = delete;
  Vnode& operator=(const Vnode&) = delete;

  // Ends the search loop without announcing the vnode.
  void Cancel() { contextRoot_.Cancel(); }
  // Puts the own record on the closing queue, waiting for room.
  void Announce();
  // Cancel, then Announce.
  void Destroy();
  // Blocks until the search loop has ended.
  void WaitStopped() const { stopped_.wait(false); }

  // Autonomy token: present once the vnode's own search has settled, or after one full wait.
  void WaitAutonomyFinish();
  void SetAutonomyFinish() { autonomyFinishChan_.Notify(); }
  bool CheckAutonomyFinish();
  // Takes a pending change signal, so the search loop does not see it: for hosts that run the
  // search themselves.
  bool TakeChangeSignal() { return findVnodeTag_.TryTake(); }

  // Logical neighbours. Each admission or removal is atomic with respect to the others.
  bool AddLogicVnodeinfos(const std::vector<Vnodeinfo>& list);
  // As AddLogicVnodeinfos, and a change wakes the search loop.
  bool AddLogicVnodeinfosCheckChange(const std::vector<Vnodeinfo>& list);
  // True as soon as a record of the list is not a logical neighbour; false for an empty list.
  bool EqualLogicNodes(const std::vector<Vnodeinfo>& list) const;
  Vnodeinfo GetSelfVnodeinfo() const { return Vnode_; }
  std::vector<Vnodeinfo> GetVnodeinfoAllNotSelf() const;
  std::shared_ptr<Vnodeinfo> FindVnodeinfo(const AddressNetExtend& vid) const;
  bool CheckVnodeinfoExistByNid(const AddressNet& nid) const;
  // Whether the node had an entry in the by-node index when the call began.
  bool DeleteNid(const AddressNet& nid);
  bool DeleteVid(const Vnodeinfo* record);
  // Removes the id from the one-by-one, logical and client tables; no wake-up.
  void VnodeDelAddr(const AddressNetExtend& id);
  // Node ids of the by-node index, in no set order.
  std::vector<AddressNet> IndexedNodes() const;
  std::vector<AddressNetExtend> IndexedVnodes(const AddressNet& nid) const;

  // One-by-one tables, keyed by vnode id; the host writes them.
  std::vector<VnodeinfoS> GetUpVnodeInfo() const { return Values(UpVnodeInfo); }
  std::vector<VnodeinfoS> GetDownVnodeInfo() const { return Values(DownVnodeInfo); }
  // Down, then up, then the own record (no endpoint).
  std::vector<VnodeinfoS> GetOnebyoneVnodeInfo();
  // The records largest vnode id first, and how many ids are above self.
  static std::pair<std::vector<VnodeinfoS>, size_t> GetSortAddressNetExtend(
      const std::vector<VnodeinfoS>& list, const AddressNetExtend& self);
  // The smallest vnode id above the target, else the largest: its node id and vnode id, and
  // whether it is another vnode than this one. (null, null, true) for no candidates.
  std::tuple<std::shared_ptr<AddressNet>, std::shared_ptr<AddressNetExtend>, bool>
  SearchAVnodeByOnebyone(const std::vector<VnodeinfoS>* candidates, const AddressNet& target) const;

  nodeStore::ConcurrentMap<VnodeinfoS> UpVnodeInfo;
  nodeStore::ConcurrentMap<VnodeinfoS> DownVnodeInfo;
  nodeStore::ConcurrentMap<Vnodeinfo> clientVnode;
  std::atomic<bool> HeadTail{false};
  // Guards the one-by-one tables against VnodeDelAddr.
  std::shared_mutex Lock;

 private:
  struct Private {};

 public:
  Vnode(Private, Vnodeinfo self, std::shared_ptr<SearchQueue> findVnodeChan, std::stop_token parent,
        std::shared_ptr<AutonomyFinish> autonomyFinish, std::shared_ptr<CloseQueue> closeVnodeChan,
        VnodeTimes times);

 private:
  using Ref = std::shared_ptr<const Vnodeinfo>;
  static std::vector<VnodeinfoS> Values(const nodeStore::ConcurrentMap<VnodeinfoS>& m);

  bool AddLogicVnodeinfoLocked(const Vnodeinfo& record);
  // Removes one logical neighbour and its by-node reference.
  bool EraseLogicalLocked(const std::string& vid);
  std::shared_ptr<SearchList> BuildSearchList() const;
  void SearchVnode(std::stop_token st);

  const Vnodeinfo Vnode_;
  // Guards LogicalNode and LogicalNodeIndexNID together, so the two always agree.
  mutable std::shared_mutex logicLock_;
  std::unordered_map<std::string, Ref> LogicalNode;
  std::unordered_map<std::string, std::unordered_map<std::string, Ref>> LogicalNodeIndexNID;

  const std::shared_ptr<SearchQueue> findVnodeChan_;
  Scope contextRoot_;
  utils::Signal findVnodeTag_;
  const std::shared_ptr<AutonomyFinish> autonomyFinish_;
  utils::Signal autonomyFinishChan_;
  const std::shared_ptr<CloseQueue> closeVnodeChan_;
  const VnodeTimes times_;
  std::atomic<bool> stopped_{false};
  std::jthread loop_;  // last: it starts once everything else is built
};

}  // namespace quellnet::virtual_node
