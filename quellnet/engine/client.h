#pragma once

// The engine's end of a connection this node dialled: it sends heartbeats while no data flows
// and gives up after four unanswered ones.

#include <memory>
#include <string>

#include "quellnet/engine/link_session.h"

namespace quellnet::engine {

class Client final : public LinkSession {
 public:
  Client(Engine& engine, uint64_t index, std::string areaName, const TransportRow& row)
      : LinkSession(engine, index, std::move(areaName), Side::Outgoing, row) {}

  std::string serverName;  // handed to the authenticator; nothing in the engine sets it
  std::string ip;
  uint32_t port = 0;
  bool isPowerful = false;  // never set: a dropped session is not redialled

 private:
  void StartSideTask() override;
  void StartSideLoop() override;
  bool OnHeartbeat(const Packet& p) override;
  void OnData() override;
  void hold();
  // hold's steps on the loop: the interval, then a heartbeat and the wait for its answer.
  void LoopInterval();
  void LoopBeat();
  void LoopAnswered();
  // Posts the signal; wakes the heartbeat task only when it waits for an answer, so that a
  // data frame costs it no wake-up.
  void Post(std::atomic<bool>& signal);

  std::atomic<bool> heartbeat_{false};
  std::atomic<bool> getDataSign_{false};
  std::atomic<bool> awaitingReply_{false};  // set under sigMu_
  std::atomic<int> outHeartbeatNum_{0};

  friend class LinkSession;
};

std::shared_ptr<Client> getClientConn(std::string_view areaName, Engine& engine,
                                      const TransportRow& row = kTcpRow);

}  // namespace quellnet::engine
