#pragma once

// A host for multi-node overlay tests: per node a node table, virtual nodes, a message centre
// with its cache and an engine, linked in memory. A link is made as a transport makes one: the
// engines' authenticators run their exchange over the pipe, and the default one proves the key
// behind each node id (KeyAuth), so that a peer is known by the id it proved. Every overlay
// packet (kinds 1 to 18) is
// decoded and passed to Forward; a message that Forward keeps here (false, no error) is recorded
// as delivered. Answers to neighbour requests go into the group of the session they came on,
// acknowledgements of announcements into the process-wide table. Time-driven parts of the
// virtual nodes and the centre run on an injected clock.

#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "quellnet/engine/memnet/memnet.h"
#include "quellnet/message_center/message_center.h"
#include "quellnet/message_center/routing_steps.h"
#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/virtual_node/vnode_manager.h"
#include "utils/fake_clock.h"
#include "utils/leveldb.h"

namespace quellnet::message_center::testing {

inline const std::string kNetArea(32, 'Q');

// The node id of the Ed25519 key whose seed is n in its first byte and a fixed pattern after.
struct NodeKey {
  std::array<uint8_t, 32> seed;
  std::string publicKey;
  std::string id;
};
NodeKey KeyFromSeed(uint8_t n);

struct Delivery {
  int node = -1;
  uint64_t version = 0;
  std::string from;  // the peer of the session it came on
  Message m;
};

class TestNet;

class TestNode {
 public:
  TestNode(TestNet& net, int index, uint8_t seed, bool super);
  ~TestNode();
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  RouteResult Send(Message& m, uint64_t version, Timeout timeout = Timeout(0));
  RouteResult Forward(Message& m, uint64_t version, const std::string& from,
                      Timeout timeout = Timeout(0));
  // A node of the table (as a client node, which the nearest-node searches see), with the
  // session this node has to it when there is one.
  void Know(const std::string& id, bool super = true, engine::SessionPtr session = nullptr);
  // The own virtual-node record of an index, made when missing.
  virtual_node::Vnodeinfo AddVnode(uint64_t index);
  // A message from this node with the head filled as a node-level sender's.
  Message NewMessage(uint64_t messageId) const;

  // Called with every decoded packet before it is routed; true takes it out of routing. The
  // default puts answers to this node's requests and acknowledgements of its announcements into
  // the rendezvous tables.
  using PacketHook =
      std::function<bool(TestNode&, uint64_t version, Message&, const engine::SessionPtr&)>;
  void OnPacket(PacketHook hook);
  // Called with every delivery and the session it came on. The default answers a neighbour
  // request with "answer:" and its content, and acknowledges an announcement.
  using DeliveryHook = std::function<void(TestNode&, const Delivery&, const engine::SessionPtr&)>;
  void OnDelivery(DeliveryHook hook);
  // What Forward in the packet handlers is given.
  void SetForwardTimeout(Timeout t) { forwardTimeout_ = t; }
  // Packets whose head or body did not decode.
  int Dropped() const;

  const int index;
  const NodeKey key;
  const std::string& id() const { return key.id; }
  const std::string machine;
  utils::FakeClock clock;
  std::stop_source root;
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<virtual_node::VnodeManager> vnc;
  std::shared_ptr<utils::LevelDB> db;
  std::unique_ptr<MessageCenter> mc;

  // The default hooks.
  static bool FileAnswer(TestNode& self, uint64_t version, Message& m, const engine::SessionPtr& s);
  static void AnswerOrAcknowledge(TestNode& self, const Delivery& d, const engine::SessionPtr& s);

 private:
  void Handle(engine::Engine& e, engine::Packet p);

  TestNet& net_;
  std::string dbDir_;
  Timeout forwardTimeout_{0};
  mutable std::mutex mu_;
  PacketHook packetHook_;
  DeliveryHook hook_;
  int dropped_ = 0;
};

class TestNet {
 public:
  // Nodes with seeds 1 to n; all super nodes unless told otherwise.
  explicit TestNet(int n, bool super = true);
  ~TestNet();

  int size() const { return static_cast<int>(nodes_.size()); }
  TestNode& operator[](int i) { return *nodes_[i]; }
  // One more node (for instance a client behind a proxy).
  TestNode& Add(bool super = true);

  // i dials j. Both file the session in their ring and, with know, enter each other in their
  // node tables. Returns the link, or null when it already existed or the authenticators
  // refused it.
  std::shared_ptr<engine::memnet::Link> Link(int i, int j, bool know = true);
  bool Linked(int i, int j) const;
  std::shared_ptr<engine::memnet::Link> LinkOf(int i, int j) const;
  // Links every node with the nodes nearest to its target points (the own id with one bit
  // flipped), which is what makes greedy XOR routing reach the nearest node.
  void LinkNearest();
  // Links the owners of neighbouring virtual nodes and fills every own virtual node's ring
  // tables with its neighbours in value order.
  void BuildVnodeRing();
  // Cuts the link and waits until both ends have dropped it and its peer from their tables;
  // false when that did not come about.
  bool Cut(int i, int j);

  // The node nearest to the target by XOR among all nodes (the oracle).
  int NearestByXor(const std::string& target) const;
  int IndexOf(const std::string& id) const;

  // Deliveries of one message id, waiting until there are at least n (false after a long
  // grace, which only a fault brings about).
  std::vector<Delivery> WaitDelivered(uint64_t messageId, size_t n);
  std::vector<Delivery> Delivered(uint64_t messageId);
  // Until the predicate over all deliveries holds.
  bool WaitUntil(const std::function<bool()>& pred);

  engine::memnet::Network memnet;

 private:
  friend class TestNode;
  void Record(Delivery d);
  void Changed();

  std::vector<std::unique_ptr<TestNode>> nodes_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Delivery> delivered_;
  std::map<std::pair<int, int>, std::shared_ptr<engine::memnet::Link>> links_;
};

}  // namespace quellnet::message_center::testing
