#pragma once

// One node of the routing tests: its node table, virtual nodes and engine, with sessions that
// record every packet and fail on demand, filed in the engine like transport sessions.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/send_queue.h"
#include "quellnet/message_center/routing_steps.h"
#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/virtual_node/vnode_manager.h"
#include "utils/fake_clock.h"

namespace quellnet::message_center::testing {

inline const std::string kArea(32, 'A');

// A 32-byte id: the given first byte, then 0x11.
inline std::string ID(uint8_t first) {
  std::string id(32, '\x11');
  id[0] = static_cast<char>(first);
  return id;
}

struct Sent {
  uint64_t version;
  std::string head;
  std::optional<std::string> body;
};

class RecordingSession final : public engine::sessionBase {
 public:
  RecordingSession(uint64_t index, const std::string& area, const std::string& peer,
                   std::string machine)
      : sessionBase(area, 0), index_(index) {
    SetBaseName(peer);
    SetPeer(std::move(machine), 0, 0);
  }
  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override { return "mem"; }
  platform::error::Error Send(uint64_t id, std::optional<std::string_view> data,
                              std::optional<std::string_view> plus,
                              std::chrono::nanoseconds) override {
    if (onSend) onSend();
    std::lock_guard l(mu_);
    sent_.push_back({id, std::string(data.value_or("")),
                     plus ? std::optional<std::string>(*plus) : std::nullopt});
    return fail ? engine::ErrSendTimeout : platform::error::Error();
  }
  std::vector<Sent> sent() const {
    std::lock_guard l(mu_);
    return sent_;
  }
  size_t count() const { return sent().size(); }
  std::atomic<bool> fail{false};
  std::function<void()> onSend;  // set before the session is used

 private:
  const uint64_t index_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

struct Host {
  explicit Host(std::string selfId, bool super = true) : self(std::move(selfId)) {
    auto node = std::make_shared<nodeStore::Node>();
    node->IdInfo.Id = self;
    node->SetIsSuper(super);
    nm = std::make_shared<nodeStore::NodeManager>(node, kArea);
    engine = std::make_unique<engine::Engine>(keystore::adapter::base58::Encode(self));
    virtual_node::VnodeManager::Options o;
    o.times.clock = &clock;
    vnc = std::make_unique<virtual_node::VnodeManager>(nm, root.get_token(), nullptr, o);
  }
  ~Host() {
    engine->tasks().Wait();
    root.request_stop();
  }

  // A session to the peer, filed under its id; ring "up" or "down" files it in that ring too.
  std::shared_ptr<RecordingSession> Connect(const std::string& peer, std::string machine = "",
                                            const std::string& ring = "",
                                            const std::string& area = kArea) {
    auto s = std::make_shared<RecordingSession>(engine->store().nextIndex(), area, peer,
                                                std::move(machine));
    engine->store().addSession(peer, s, ring, area);
    return s;
  }
  // A node of the table that the nearest-node searches see.
  void Know(const std::string& id, bool super = true) {
    nodeStore::Node n;
    n.IdInfo.Id = id;
    n.SetIsSuper(super);
    nm->AddNodesClient(n);
  }
  RouteContext Context() { return {*nm, *engine, *vnc}; }
  RouteResult Send(Message& m, uint64_t version = version_p2p) {
    return message_center::Send(m, version, *nm, *engine, *vnc, Timeout(0));
  }
  RouteResult Forward(Message& m, const std::string& from, uint64_t version = version_p2p) {
    return message_center::Forward(m, version, *nm, *engine, *vnc, from, Timeout(0));
  }

  const std::string self;
  utils::FakeClock clock;
  std::stop_source root;
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::unique_ptr<engine::Engine> engine;
  std::unique_ptr<virtual_node::VnodeManager> vnc;
};

// A message from `sender` with both super ids set, so that it routes as kind 3 (or 5 when
// accurate).
inline Message NodeMessage(const std::string& sender, const std::string& recv,
                           bool accurate = false) {
  Message m;
  m.Head.emplace();
  m.Head->Sender = sender;
  m.Head->SenderSuperId = sender;
  m.Head->RecvId = recv;
  m.Head->RecvSuperId = recv;
  m.Head->Accurate = accurate;
  m.Body.emplace();
  m.Body->MessageId = 77;
  m.Body->Content = "payload";
  return m;
}

}  // namespace quellnet::message_center::testing
