#include "quellnet/engine/engine.h"
#include "quellnet/message_center/routing_steps.h"

namespace quellnet::message_center {

using platform::error::Error;

namespace {

const AddressNet& NodeSelfId(const RouteContext& c) { return c.nodeManager.NodeSelf->IdInfo.Id; }

// A direct session to the id in the own area, and the id not yet failed three times.
bool Reachable(const RouteContext& c, const AddressNet& id, const BlockAddr& blockAddr) {
  return c.sessionEngine.GetSession(c.nodeManager.AreaNameSelf, id).first != nullptr &&
         BlockCount(blockAddr, id) < kBlockedAt;
}

}  // namespace

StepResult routerSearchSuper(Message& m, const RouteContext& c, const From& from,
                             const BlockAddr& blockAddr) {
  const AddressNet target = m.Head->RecvId.value_or(AddressNet());
  if (!from) {
    return {true, c.nodeManager.FindNearInSuper(target, std::nullopt, false, blockAddr), {}, false};
  }
  // Not back to the node it came from, or a peer that returns it would draw it back for ever;
  // but its sender may still be the node nearest to the receiver, since a search leaves the
  // sending node out of its first hop.
  std::optional<AddressNet> excluded;
  if (!(m.Head->Sender && *m.Head->Sender == *from)) excluded = *from;
  auto t = c.nodeManager.FindNearInSuper(target, excluded, true, blockAddr);
  // This node is the nearest to the receiver and keeps the message.
  if (t && *t == NodeSelfId(c)) return {false, std::nullopt, {}, false};
  return {true, t, {}, false};
}

StepResult routerP2P(Message& m, const RouteContext& c, const From& from,
                     const BlockAddr& blockAddr) {
  const MessageHead& h = *m.Head;
  const AddressNet& self = NodeSelfId(c);
  const AddressNet recv = h.RecvId.value_or(AddressNet());
  if (Present(h.RecvId) && recv == self) return {false, std::nullopt, {}, true};
  if (Present(h.RecvProxyId)) {
    if (*h.RecvProxyId == self) {
      // As the receiver's proxy this node can only hand it over directly.
      if (Reachable(c, recv, blockAddr)) return {true, recv, {}, true};
      return {true, std::nullopt, Error::New("don't have recv node connection"), true};
    }
    if (Reachable(c, *h.RecvProxyId, blockAddr)) return {true, *h.RecvProxyId, {}, true};
  } else if (Reachable(c, recv, blockAddr)) {
    return {true, recv, {}, true};
  }
  const AddressNet search = Present(h.RecvProxyId) ? *h.RecvProxyId : recv;
  if (from) {
    auto t = c.nodeManager.FindNearInSuper(search, from, true, blockAddr);
    if (t && *t != self) return {true, t, {}, false};
    return {true, std::nullopt, {}, true};
  }
  return {true, c.nodeManager.FindNearInSuper(search, std::nullopt, false, blockAddr), {}, false};
}

}  // namespace quellnet::message_center
