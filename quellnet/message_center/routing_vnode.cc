#include "quellnet/config/config.h"
#include "quellnet/message_center/routing_steps.h"
#include "quellnet/nodeStore/id.h"
#include "quellnet/virtual_node/vnode_manager.h"

namespace quellnet::message_center {

using platform::error::Error;
using virtual_node::AddressNetExtend;
using virtual_node::Vnode;
using virtual_node::VnodeinfoS;

namespace {

const AddressNet& VnodeSelfId(const RouteContext& c) { return c.nodeManager.NodeSelf->IdInfo.Id; }

bool IsOwnVnode(const RouteContext& c, const std::optional<std::string>& id) {
  return Present(id) && c.vnc.FindInVnodeinfoSelf(*id) != nullptr;
}

StepResult NoNeighbor() { return {true, std::nullopt, config::ERROR_no_neighbor, true}; }

// Turns the target virtual node into its owning node and goes on point to point.
StepResult ToOwner(Message& m, const RouteContext& c, const From& from, const BlockAddr& blockAddr,
                   const AddressNetExtend& vid) {
  auto info = c.vnc.FindVnodeinfo(vid);
  if (!info) return NoNeighbor();
  m.Head->RecvId = info->Nid;
  m.Head->RecvSuperId = info->Nid;
  return routerP2P(m, c, from, blockAddr);
}

// The common end of every one-by-one step: v picks the next virtual node among the candidates.
// Called with the manager's read lock held or not, as the step needs.
StepResult searchMsgNextRecvVnode(Message& m, const Vnode& v,
                                  const std::vector<VnodeinfoS>& candidates) {
  MessageHead& h = *m.Head;
  const AddressNetExtend own = v.GetSelfVnodeinfo().Vid;
  auto [nid, vid, other] = v.SearchAVnodeByOnebyone(&candidates, h.RecvVnode.value_or(""));
  h.SelfVnodeId = own;
  if (nid && vid && other) {
    h.RecvId = *vid;
    return {true, *nid, {}, false};
  }
  // The walk ends at v: the message is for this node.
  h.RecvVnode = own;
  h.RecvId = own;
  return {false, std::nullopt, {}, true};
}

}  // namespace

StepResult routerSearchVnode(Message& m, const RouteContext& c, const From& from,
                             const BlockAddr& blockAddr) {
  const MessageHead& h = *m.Head;
  if (IsOwnVnode(c, h.RecvVnode)) return {false, std::nullopt, {}, false};
  if (Present(h.RecvId)) {
    if (*h.RecvId == VnodeSelfId(c))
      return changeVnodeRecvidSearchVnode(m, c, from, blockAddr, true);
    return routerP2P(m, c, from, blockAddr);
  }
  return changeVnodeRecvidSearchVnode(m, c, from, blockAddr, false);
}

StepResult changeVnodeRecvidSearchVnode(Message& m, const RouteContext& c, const From& from,
                                        const BlockAddr& blockAddr, bool includeSelf) {
  const AddressNetExtend target = m.Head->RecvVnode.value_or("");
  AddressNetExtend t =
      c.vnc.FindNearVnodeSearchVnode(target, nullptr, includeSelf, true, blockAddr);
  if (t.empty()) return NoNeighbor();
  if (c.vnc.FindInVnodeinfoSelf(t)) {
    auto discover = c.vnc.GetVnodeDiscover();
    if (!discover || t != discover->GetSelfVnodeinfo().Vid) return {false, std::nullopt, {}, false};
    // Nearest is this node itself: fix the end point at the nearest other virtual node, so the
    // search does not stop at a node merely because its own id is near.
    AddressNetExtend end =
        c.vnc.FindNearVnodeSearchVnode(target, nullptr, includeSelf, false, blockAddr);
    if (end.empty()) end = t;
    m.Head->SearchVnodeEndId = end;
    return routerSearchVnodeEnd(m, c, from, blockAddr, false);
  }
  return ToOwner(m, c, from, blockAddr, t);
}

StepResult routerVnodeP2P(Message& m, const RouteContext& c, const From& from,
                          const BlockAddr& blockAddr) {
  const MessageHead& h = *m.Head;
  if (IsOwnVnode(c, h.RecvVnode)) return {false, std::nullopt, {}, false};
  if (Present(h.RecvId)) {
    if (*h.RecvId == VnodeSelfId(c)) return changeVnodeRecvidVnodeP2P(m, c, from, blockAddr, true);
    return routerP2P(m, c, from, blockAddr);
  }
  return changeVnodeRecvidVnodeP2P(m, c, from, blockAddr, false);
}

StepResult changeVnodeRecvidVnodeP2P(Message& m, const RouteContext& c, const From& from,
                                     const BlockAddr& blockAddr, bool includeSelf) {
  const AddressNetExtend target = m.Head->RecvVnode.value_or("");
  AddressNetExtend t = c.vnc.FindNearVnodeP2P(target, nullptr, includeSelf, blockAddr);
  if (t.empty()) return NoNeighbor();
  if (c.vnc.FindInVnodeinfoSelf(t)) {
    // An exact delivery does not settle for a nearer own virtual node.
    if (t == target) return {false, std::nullopt, {}, false};
    return NoNeighbor();
  }
  return ToOwner(m, c, from, blockAddr, t);
}

StepResult routerSearchVnodeEnd(Message& m, const RouteContext& c, const From& from,
                                const BlockAddr& blockAddr, bool checkSelf) {
  MessageHead& h = *m.Head;
  if (!checkSelf) {
    if (!Present(h.SearchVnodeEndId)) {
      return {true, std::nullopt, Error::New("searchVnodeEndId is nil"), true};
    }
    if (IsOwnVnode(c, h.SearchVnodeEndId)) return {false, std::nullopt, {}, false};
    auto info = c.vnc.FindVnodeinfo(*h.SearchVnodeEndId);
    if (!info) return NoNeighbor();
    h.RecvId = info->Nid;
    h.RecvSuperId = info->Nid;
  }
  if (checkSelf && from) {
    auto discover = c.vnc.GetVnodeDiscover();
    if (discover && h.SearchVnodeEndId == discover->GetSelfVnodeinfo().Vid) {
      return {true, std::nullopt, Error::New("repeat message err"), true};
    }
  }
  if (IsOwnVnode(c, h.SearchVnodeEndId)) return {false, std::nullopt, {}, false};
  return routerP2P(m, c, std::nullopt, blockAddr);
}

StepResult routerSearchVnodeOnebyone(Message& m, const RouteContext& c, const From& from,
                                     const BlockAddr& blockAddr) {
  MessageHead& h = *m.Head;
  const AddressNet& self = VnodeSelfId(c);
  if (IsOwnVnode(c, h.RecvVnode)) return {false, std::nullopt, {}, true};

  if (Present(h.RecvId)) {
    // The walk has reached one of this node's virtual nodes: it goes on from there.
    if (auto v = c.vnc.FindVnodeInAllSelf(*h.RecvId)) {
      return searchMsgNextRecvVnode(m, *v, v->GetOnebyoneVnodeInfo());
    }
    // A hop failed: the virtual node that chose it picks again among its ring neighbours.
    c.vnc.RLock();
    struct Unlock {
      virtual_node::VnodeManager& vnc;
      ~Unlock() { vnc.RUnlock(); }
    } unlock{c.vnc};
    std::shared_ptr<Vnode> v;
    if (h.SelfVnodeId) {
      for (const auto& [_, o] : c.vnc.VnodeMapLocked()) {
        if (o->GetSelfVnodeinfo().Vid == *h.SelfVnodeId) {
          v = o;
          break;
        }
      }
    }
    if (!v) return {true, std::nullopt, {}, false};
    const bool above = nodeStore::U256::FromBytes(v->GetSelfVnodeinfo().Vid) >
                       nodeStore::U256::FromBytes(h.RecvVnode.value_or(""));
    std::vector<VnodeinfoS> candidates;
    for (VnodeinfoS& e : above ? v->GetDownVnodeInfo() : v->GetUpVnodeInfo()) {
      if (BlockCount(blockAddr, e.Vid) < kBlockedAt) candidates.push_back(std::move(e));
    }
    if (candidates.empty()) return {true, std::nullopt, {}, true};
    return searchMsgNextRecvVnode(m, *v, candidates);
  }

  // The walk starts here.
  c.vnc.RLock();
  struct Unlock {
    virtual_node::VnodeManager& vnc;
    ~Unlock() { vnc.RUnlock(); }
  } unlock{c.vnc};
  const auto& table = c.vnc.VnodeMapLocked();
  // Without its index-0 virtual node this node has nothing to start a walk from.
  if (!table.contains(0)) return {true, std::nullopt, {}, true};
  const auto& [n, v] = *table.rbegin();
  std::vector<VnodeinfoS> candidates;
  if (n > 0) {
    candidates = v->GetOnebyoneVnodeInfo();
  } else {
    candidates = v->GetDownVnodeInfo();
    for (VnodeinfoS& e : v->GetUpVnodeInfo()) candidates.push_back(std::move(e));
  }
  if (!candidates.empty()) return searchMsgNextRecvVnode(m, *v, candidates);
  if ((from && *from != h.Sender.value_or("")) || h.Sender.value_or("") != self) {
    return {true, std::nullopt, {}, true};
  }
  return {true, c.nodeManager.FindNearInSuper(self, from, false, blockAddr), {}, false};
}

}  // namespace quellnet::message_center
