#pragma once

// The engine's end of a connection a peer opened: it answers every heartbeat, hands a
// heartbeat's area version to the area's version callback, and drops a TCP peer that stays
// silent for the keep-alive time.

#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "quellnet/engine/link_session.h"

namespace quellnet::engine {

extern const platform::error::Error ErrSendChannelClose;  // "send channel is close"
extern const platform::error::Error ErrSendChannelFull;   // a SendOld frame dropped

class ServerConn final : public LinkSession {
 public:
  ServerConn(Engine& engine, uint64_t index, std::string areaName, const TransportRow& row);

  // Compact JSON of data as the Data of one frame, written at once outside the send queue.
  platform::error::Error SendJSON(uint64_t msgID, const nlohmann::json& data, bool waite);
  // Queues the frame on outChan; its frames are written in order by one writer at a time.
  platform::error::Error SendOld(uint64_t msgID, std::optional<std::string_view> data,
                                 std::optional<std::string_view> dataplus, bool waite);

  std::string Ip;
  std::string Connected_time;

 private:
  void StartSideTask() override;
  void StartSideLoop() override;
  bool OnHeartbeat(const Packet& p) override;
  void OnFrame() override;
  void AfterRecv() override;
  void Hold();
  void LoopKeep();  // Hold on the loop
  void DrainOutChan();

  // Re-armed by every frame without waking the keep-alive task, which looks at it when the time
  // it waits for has come.
  std::atomic<Clock::rep> keepDeadline_;

  std::mutex outChanCloseLock_;
  std::deque<std::string> outChan_;
  bool outChanIsClose_ = false;
  bool draining_ = false;
};

std::shared_ptr<ServerConn> getServerConn(Engine& engine, std::string_view areaName,
                                          const TransportRow& row = kTcpRow);

}  // namespace quellnet::engine
