#include "quellnet/message_center/routing.h"

#include <algorithm>
#include <memory>
#include <set>

#include "platform/crypto/sha2.h"
#include "quellnet/config/config.h"
#include "quellnet/engine/engine.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/routing_steps.h"
#include "quellnet/virtual_node/vnode_manager.h"

namespace quellnet::message_center {

using platform::error::Error;
using platform::error::Is;

namespace {

const AddressNet& SelfId(const RouteContext& c) { return c.nodeManager.NodeSelf->IdInfo.Id; }

bool IsSelfSender(const MessageHead& h, const AddressNet& self) {
  if (h.Sender) return *h.Sender == self;
  return h.SenderVnode && *h.SenderVnode == self;
}

// The selection and body of a kind-18 message; on error the call ends with (true, error).
struct Selection {
  std::vector<AddressNet> ids;
  Error err;
};

Selection SelectOnebyone(Message& m, uint64_t version, const RouteContext& c,
                         const BlockAddr& blockAddr, const From& from) {
  auto [ids, err] = routerSearchNodeOnebyone2(m, version, c, blockAddr, SearchNum(m), from);
  return {std::move(ids), err};
}

// A kind-18 message is known by its body as it travels: the bytes a hop sends, which the next
// one passes on as it received them.
std::string OnebyoneKey(const Message& m, bool forwarded) {
  if (forwarded) return platform::crypto::Sha256(m.DataPlus ? *m.DataPlus : std::string_view());
  auto body = m.Body ? m.Body->Proto() : platform::error::Result<std::string>(std::string());
  return platform::crypto::Sha256(body.value_or(std::string()));
}

// Queues one hop per selected id other than the own id, without waiting; their failures are
// not seen. True when the own id was among the selected.
bool FanOut(const Message& m, uint64_t version, const RouteContext& c,
            const std::vector<AddressNet>& ids, Timeout timeout, bool forward) {
  const AddressNet& self = SelfId(c);
  const std::string& area = c.nodeManager.AreaNameSelf;
  bool mine = false;
  for (const AddressNet& id : ids) {
    if (id == self) {
      mine = true;
      continue;
    }
    queueRaw(m, version, c.sessionEngine, id, timeout, area, forward);
  }
  return mine;
}

void CountFailure(BlockAddr& blockAddr, const std::optional<AddressNet>& id) {
  if (id) blockAddr[*id]++;
}

}  // namespace

int64_t RouteAttempts(int64_t sessionsInArea) { return std::max<int64_t>(10, 2 * sessionsInArea); }

int checkRouterType(const Message& m) {
  if (!m.Head) return 0;
  const MessageHead& h = *m.Head;
  if (Present(h.SearchVnodeEndId)) return static_cast<int>(version_vnode_search_end);
  if (Present(h.SenderVnode) && Present(h.RecvVnode)) {
    if (h.Accurate) return static_cast<int>(version_vnode_p2pHE);
    if (h.OneByOne) return static_cast<int>(version_vnode_search_onebyone);
    return static_cast<int>(version_vnode_search);
  }
  // A virtual-node id that is set, even to nothing, keeps a message out of kind 18.
  if (h.OneByOne && Present(h.Sender) && Present(h.RecvId) && !h.SenderVnode && !h.RecvVnode) {
    return static_cast<int>(version_node_search_onebyone);
  }
  if (Present(h.Sender) && Present(h.SenderSuperId) && Present(h.RecvId) &&
      Present(h.RecvSuperId)) {
    return static_cast<int>(h.Accurate ? version_p2p : version_search_super);
  }
  return 0;
}

StepResult router(Message& m, uint64_t, const RouteContext& c, const From& from, Timeout,
                  BlockAddr& blockAddr, int kind) {
  switch (kind) {
    case static_cast<int>(version_search_super):
      return routerSearchSuper(m, c, from, blockAddr);
    case static_cast<int>(version_p2p):
      return routerP2P(m, c, from, blockAddr);
    case static_cast<int>(version_vnode_search):
      return routerSearchVnode(m, c, from, blockAddr);
    case static_cast<int>(version_vnode_p2pHE):
      return routerVnodeP2P(m, c, from, blockAddr);
    case static_cast<int>(version_vnode_search_end):
      return routerSearchVnodeEnd(m, c, from, blockAddr, true);
    case static_cast<int>(version_vnode_search_onebyone): {
      // The walk goes on through this node's own virtual nodes until the next hop is another
      // node. A sound walk visits each own virtual node once at most; the bound keeps a ring
      // entry that names this node for a foreign virtual node from turning it round for ever.
      StepResult r = routerSearchVnodeOnebyone(m, c, from, blockAddr);
      for (size_t left = c.vnc.GetVnodeSelf().size();
           left > 0 && r.targetId && !r.force && c.vnc.FindInVnodeinfoSelf(*r.targetId); left--) {
        r = routerSearchVnodeOnebyone(m, c, from, blockAddr);
      }
      return r;
    }
    default:
      return {};
  }
}

RouteResult Send(Message& m, uint64_t version, nodeStore::NodeManager& nodeManager,
                 engine::Engine& sessionEngine, virtual_node::VnodeManager& vnc, Timeout timeout) {
  const RouteContext c{nodeManager, sessionEngine, vnc};
  const AddressNet& self = SelfId(c);
  const std::string& area = nodeManager.AreaNameSelf;
  BlockAddr blockAddr;
  if (!m.Head) return {false, {}};
  MessageHead& h = *m.Head;

  // A node behind a proxy sends everything of its own through it, whatever the kind.
  if (h.SenderProxyId && IsSelfSender(h, self) && *h.SenderProxyId != self) {
    return {true, sendRaw(m, version, sessionEngine, h.SenderProxyId, timeout, area)};
  }

  const int kind = checkRouterType(m);
  if (kind == static_cast<int>(version_node_search_onebyone)) {
    if (Present(h.RecvId) && *h.RecvId == self) return {false, {}};
    if (Error err = m.ParserContentProto()) return {true, err};
    // Should it come round to this node again, it is dropped.
    nodeManager.ForwardedOnebyone.Insert(OnebyoneKey(m, false));
    Selection s = SelectOnebyone(m, version, c, blockAddr, std::nullopt);
    if (s.err) return {true, s.err};
    if (nodeManager.NodeSelf->GetIsSuper() || s.ids.empty()) {
      return {!FanOut(m, version, c, s.ids, timeout, false), {}};
    }
    // A node that is not a super node hands the message to its first ring peer only.
    if (s.ids.front() == self) return {true, {}};
    return {true, sendRaw(m, version, sessionEngine, s.ids.front(), timeout, area)};
  }

  const int64_t attempts = RouteAttempts(sessionEngine.GetSessionCnt(area));
  // Nodes of the table without a session, passed over. Each is left out for the rest of the
  // call and costs no attempt, so that ids nobody can reach do not use the attempts up; one that
  // the step names again ends the call as a hop without a session does.
  std::set<AddressNet> passed;
  for (int64_t i = 0; i < attempts;) {
    StepResult r = router(m, version, c, std::nullopt, timeout, blockAddr, kind);
    if (r.err) return {true, r.err};
    if (!r.isOther) return {false, {}};
    Error err = sendRaw(m, version, sessionEngine, r.targetId, timeout, area);
    if (!err) return {true, {}};
    if (Is(err, config::ERROR_get_node_conn_fail)) {
      if (r.force || !r.targetId || !passed.insert(*r.targetId).second) return {false, err};
      blockAddr[*r.targetId] = kBlockedAt;
      continue;
    }
    i++;
    CountFailure(blockAddr, r.targetId);
    if (r.force) return {false, err};
  }
  return {false, config::Error_retry_over};
}

RouteResult Forward(Message& m, uint64_t version, nodeStore::NodeManager& nodeManager,
                    engine::Engine& sessionEngine, virtual_node::VnodeManager& vnc,
                    const nodeStore::AddressNet& from, Timeout timeout) {
  const RouteContext c{nodeManager, sessionEngine, vnc};
  const AddressNet& self = SelfId(c);
  const std::string& area = nodeManager.AreaNameSelf;
  if (!m.Head) return {false, {}};
  MessageHead& h = *m.Head;
  // A request passing through is known by its body while it is here, so that an answer meant for
  // it on this node has a place to go. The body stays as received until the call ends.
  struct Registration {
    const std::string* tag = nullptr;
    ~Registration() {
      if (tag) flood::RemoveRequest(*tag);
    }
  } registration;
  if (m.DataPlus && h.RecvId && *h.RecvId != self) {
    registration.tag = &*m.DataPlus;
    flood::RegisterRequest(*registration.tag);
  }
  BlockAddr blockAddr;
  const int kind = checkRouterType(m);

  if (kind == static_cast<int>(version_node_search_onebyone)) {
    if (Present(h.RecvId) && *h.RecvId == self) return {false, {}};
    if (Error err = m.ParserContentProto()) return {true, err};
    // One that came round is dropped, as if passed on: it is neither spread nor kept again.
    if (!nodeManager.ForwardedOnebyone.Insert(OnebyoneKey(m, true))) return {true, {}};
    // Never back to the node it came from.
    Selection s = SelectOnebyone(m, version, c, blockAddr, from);
    if (s.err) return {true, s.err};
    // What a super node spread is not spread further.
    if (auto sender = nodeManager.FindNode(from); sender && sender->GetIsSuper()) {
      return {false, {}};
    }
    return {!FanOut(m, version, c, s.ids, timeout, true), {}};
  }

  const int64_t attempts = RouteAttempts(sessionEngine.GetSessionCnt(area));
  for (int64_t i = 0; i < attempts; i++) {
    StepResult r = router(m, version, c, from, timeout, blockAddr, kind);
    if (r.err) return {true, r.err};
    if (!r.isOther) return {false, {}};
    Error err = forwardRaw(m, version, sessionEngine, r.targetId, timeout, area);
    if (!err) return {true, {}};
    if (Is(err, config::ERROR_get_node_conn_fail)) return {false, config::ERROR_send_to_sender};
    // A one-by-one hop is counted under the virtual node it was meant for.
    if (kind == static_cast<int>(version_vnode_search_onebyone)) {
      if (r.targetId && h.RecvId) blockAddr[*h.RecvId]++;
    } else {
      CountFailure(blockAddr, r.targetId);
    }
    if (r.force) return {false, config::ERROR_send_to_sender};
  }
  return {false, config::Error_retry_over};
}

RouteResult Reply(Message& m, uint64_t version, nodeStore::NodeManager& nodeManager,
                  engine::Engine& sessionEngine, virtual_node::VnodeManager& vnc) {
  if (m.Body) m.BuildReplyHash(m.Body->CreateTime, m.Body->Hash, m.Body->SendRand);
  return Send(m, version, nodeManager, sessionEngine, vnc, Timeout(0));
}

}  // namespace quellnet::message_center
