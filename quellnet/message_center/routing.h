#pragma once

// Hop-by-hop routing of overlay messages over the engine's sessions of the node's area. The
// head alone decides the route: it is classified into a kind, each kind's step names the next
// hop, and a failed hop is retried with another one. Kept apart from message.h so that code
// that only reads messages does not pull in the engine and the node tables.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/error/error.h"
#include "quellnet/message_center/message.h"
#include "quellnet/nodeStore/address.h"

namespace quellnet::engine {
class Engine;
}
namespace quellnet::nodeStore {
class NodeManager;
}
namespace quellnet::virtual_node {
class VnodeManager;
}

namespace quellnet::message_center {

// Overlay kinds; they are also the engine packet ids of overlay packets.
inline constexpr uint64_t version_neighbor = 1;
inline constexpr uint64_t version_multicast = 2;
inline constexpr uint64_t version_search_super = 3;
inline constexpr uint64_t version_search_all = 4;
inline constexpr uint64_t version_p2p = 5;
inline constexpr uint64_t version_p2pHE = 6;
inline constexpr uint64_t version_vnode_search = 7;
inline constexpr uint64_t version_vnode_p2pHE = 8;
inline constexpr uint64_t version_multicast_sync = 9;
inline constexpr uint64_t version_multicast_sync_recv = 10;
inline constexpr uint64_t version_vnode_search_end = 11;
inline constexpr uint64_t version_p2p_onebyone = 12;
inline constexpr uint64_t version_vnode_search_end_onebyone = 13;
inline constexpr uint64_t version_vnode_p2pHE_onebyone = 14;
inline constexpr uint64_t version_vnode_search_onebyone = 15;
inline constexpr uint64_t version_search_super_onebyone = 16;
inline constexpr uint64_t version_message_recv = 17;
inline constexpr uint64_t version_node_search_onebyone = 18;

// (isOther, err): false with no error means this node is the destination (or one of them) and
// nothing more is to be done here.
using RouteResult = std::pair<bool, platform::error::Error>;

// A timeout of 0 means the engine's default per packet.
using Timeout = std::chrono::nanoseconds;

// Starts (or answers) a message on this node. One message must not be routed by two calls at
// once: the steps rewrite head fields.
RouteResult Send(Message& m, uint64_t version, nodeStore::NodeManager& nodeManager,
                 engine::Engine& sessionEngine, virtual_node::VnodeManager& vnc, Timeout timeout);

// Passes on a message received from the node `from`; the body goes on as received (DataPlus).
RouteResult Forward(Message& m, uint64_t version, nodeStore::NodeManager& nodeManager,
                    engine::Engine& sessionEngine, virtual_node::VnodeManager& vnc,
                    const nodeStore::AddressNet& from, Timeout timeout);

// Completes the answer hash and sends the answer; the head must already address the asker.
RouteResult Reply(Message& m, uint64_t version, nodeStore::NodeManager& nodeManager,
                  engine::Engine& sessionEngine, virtual_node::VnodeManager& vnc);

// The routing kind of the head: 3, 5, 7, 8, 11, 15, 18, or 0 for a message that stays here.
int checkRouterType(const Message& m);

// The attempts of one Send or Forward: twice the area's sessions, at least 10.
int64_t RouteAttempts(int64_t sessionsInArea);

}  // namespace quellnet::message_center
