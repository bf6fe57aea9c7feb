#include "quellnet/engine/client.h"

#include "quellnet/engine/engine.h"

namespace quellnet::engine {

using platform::error::Error;

std::shared_ptr<Client> getClientConn(std::string_view areaName, Engine& engine,
                                      const TransportRow& row) {
  return std::make_shared<Client>(engine, engine.store().nextIndex(), std::string(areaName), row);
}

void Client::StartSideTask() {
  auto self = std::static_pointer_cast<Client>(shared_from_this());
  engine_.tasks().Start([self] { self->hold(); });
}

void Client::OnHeartbeat(const Packet&) {
  outHeartbeatNum_ = 0;
  Post(heartbeat_);
}

void Client::OnData() {
  outHeartbeatNum_ = 0;
  Post(getDataSign_);
}

void Client::Post(std::atomic<bool>& signal) {
  signal = true;
  // Both flags are sequentially consistent: when this reads false, the task's check of the
  // signal, which follows its setting of the flag, sees the post.
  if (!awaitingReply_) return;
  { std::lock_guard l(sigMu_); }
  sigCv_.notify_all();
}

void Client::hold() {
  const Settings& s = engine_.settings();
  for (;;) {
    if (WaitClosedFor(s.heartBeat_interval)) return;
    // A data frame in the interval: no heartbeat is due.
    if (getDataSign_.exchange(false)) continue;
    if (outHeartbeatNum_ > 3) break;
    auto [version, found] = engine_.GetAreaVersion(GetAreaName());
    Error err = WriteDirect(HeartbeatFrame(found ? version : 0));
    outHeartbeatNum_++;
    if (err) {
      if (row().logEveryHeartbeatFailure || !NormalHeartbeatEnd(err)) {
        if (LeveledLogger* l = Log()) l->Warn("loopSend error:%s", err.Text());
      }
      continue;
    }
    std::unique_lock l(sigMu_);
    awaitingReply_ = true;
    sigCv_.wait_for(l, s.heartBeat_timeout, [&] { return closed_ || heartbeat_ || getDataSign_; });
    awaitingReply_ = false;
    if (closed_) return;
    if (!heartbeat_.exchange(false)) getDataSign_ = false;
  }
  Close();
}

}  // namespace quellnet::engine
