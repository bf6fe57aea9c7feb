#pragma once

// The pieces of routing below Send and Forward: the step of each kind, the raw hop, and the
// value-ordered choice of kind 18. Exposed for the routing tests and the hosts that drive a
// single step.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quellnet/message_center/routing.h"
#include "quellnet/nodeStore/node_manager.h"

namespace quellnet::message_center {

using nodeStore::AddressNet;
using nodeStore::BlockAddr;
using From = std::optional<AddressNet>;

// What a step decides: whether the message goes on, to which node, an error that ends the
// routing call, and whether the target is the only possible one (a failure is then final).
struct StepResult {
  bool isOther = false;
  std::optional<AddressNet> targetId;
  platform::error::Error err;
  bool force = false;
};

// The managers a step reads.
struct RouteContext {
  nodeStore::NodeManager& nodeManager;
  engine::Engine& sessionEngine;
  virtual_node::VnodeManager& vnc;
};

StepResult router(Message& m, uint64_t version, const RouteContext& c, const From& from,
                  Timeout timeout, BlockAddr& blockAddr, int kind);

// Node-level steps: kind 3 and kind 5 (also the last step of the virtual-node kinds).
StepResult routerSearchSuper(Message& m, const RouteContext& c, const From& from,
                             const BlockAddr& blockAddr);
StepResult routerP2P(Message& m, const RouteContext& c, const From& from,
                     const BlockAddr& blockAddr);

// Virtual-node steps: kinds 7, 8, 11 and 15.
StepResult routerSearchVnode(Message& m, const RouteContext& c, const From& from,
                             const BlockAddr& blockAddr);
StepResult routerVnodeP2P(Message& m, const RouteContext& c, const From& from,
                          const BlockAddr& blockAddr);
StepResult routerSearchVnodeEnd(Message& m, const RouteContext& c, const From& from,
                                const BlockAddr& blockAddr, bool checkSelf);
StepResult routerSearchVnodeOnebyone(Message& m, const RouteContext& c, const From& from,
                                     const BlockAddr& blockAddr);
StepResult changeVnodeRecvidSearchVnode(Message& m, const RouteContext& c, const From& from,
                                        const BlockAddr& blockAddr, bool includeSelf);
StepResult changeVnodeRecvidVnodeP2P(Message& m, const RouteContext& c, const From& from,
                                     const BlockAddr& blockAddr, bool includeSelf);

// One hop to targetId over every session of it in the area; the first success wins. sendRaw
// encodes the body now, forwardRaw sends DataPlus as received.
platform::error::Error sendRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
                               const std::optional<AddressNet>& targetId, Timeout timeout,
                               const std::string& areaName);
platform::error::Error forwardRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
                                  const std::optional<AddressNet>& targetId, Timeout timeout,
                                  const std::string& areaName);
// The same hop without waiting for any write: the frames are in the sessions' queues when it
// returns, and their results are not seen. An error only when nothing was queued.
platform::error::Error queueRaw(const Message& m, uint64_t version, engine::Engine& sessionEngine,
                                const AddressNet& targetId, Timeout timeout,
                                const std::string& areaName, bool forward);

// Orders ids by value, largest first (in place, and cached in the engine by the set), and counts
// those above the message's reference value (RecvVnode, else RecvId).
std::pair<std::vector<AddressNet>, size_t> GetSortSession(const Message& m,
                                                          std::vector<AddressNet>& ids,
                                                          engine::Engine& sessionEngine);
// The destinations of a kind-18 message among the own id and the ring peers; the excluded id
// (the node a forwarded message came from) is no candidate, not even as the receiver.
std::pair<std::vector<AddressNet>, platform::error::Error> routerSearchNodeOnebyone2(
    const Message& m, uint64_t version, const RouteContext& c, const BlockAddr& blockAddr,
    uint16_t searchNum, const From& excluded = std::nullopt);

// The destination count of a kind-18 body: its content's first two bytes, little-endian; a
// content shorter than two bytes asks for one.
uint16_t SearchNum(const Message& m);

// An id counts as present when it is set and not empty.
inline bool Present(const std::optional<std::string>& id) { return id && !id->empty(); }

// Block count of an id in this call.
inline int BlockCount(const BlockAddr& b, const std::string& id) {
  auto it = b.find(id);
  return it == b.end() ? 0 : it->second;
}
inline constexpr int kBlockedAt = 3;

}  // namespace quellnet::message_center
