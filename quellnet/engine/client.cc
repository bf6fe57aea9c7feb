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

bool Client::OnHeartbeat(const Packet&) {
  outHeartbeatNum_ = 0;
  Post(heartbeat_);
  return true;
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
  // On the loop, where frames are read: the wait for the answer ends now.
  if (OnLoop()) {
    SideTimer().cancel();
    return;
  }
  { std::lock_guard l(sigMu_); }
  sigCv_.notify_all();
}

void Client::StartSideLoop() { LoopInterval(); }

void Client::LoopInterval() {
  SideTimer().expires_after(engine_.settings().heartBeat_interval);
  SideTimer().async_wait([self = std::static_pointer_cast<Client>(shared_from_this())](
                             const boost::system::error_code&) {
    if (!self->closing()) self->LoopBeat();
  });
}

void Client::LoopBeat() {
  // A data frame in the interval: no heartbeat is due.
  if (getDataSign_.exchange(false)) return LoopInterval();
  if (outHeartbeatNum_ > 3) {
    OffLoop([self = shared_from_this()] { self->Close(); });
    return;
  }
  auto [version, found] = engine_.GetAreaVersion(GetAreaName());
  std::weak_ptr<Client> weak = std::static_pointer_cast<Client>(shared_from_this());
  LoopWriteDirect(HeartbeatFrame(found ? version : 0), [weak](Error err) {
    auto self = weak.lock();
    if (!self) return;
    self->outHeartbeatNum_++;
    if (self->closing()) return;
    if (err) {
      if (self->row().logEveryHeartbeatFailure || !NormalHeartbeatEnd(err)) {
        if (LeveledLogger* l = Log()) l->Warn("loopSend error:%s", err.Text());
      }
      return self->LoopInterval();
    }
    // The answer may have come before the write's end was heard.
    if (self->heartbeat_ || self->getDataSign_) return self->LoopAnswered();
    self->awaitingReply_ = true;
    self->SideTimer().expires_after(self->engine_.settings().heartBeat_timeout);
    self->SideTimer().async_wait([self](const boost::system::error_code&) {
      self->awaitingReply_ = false;
      if (!self->closing()) self->LoopAnswered();
    });
  });
}

void Client::LoopAnswered() {
  if (!heartbeat_.exchange(false)) getDataSign_ = false;
  LoopInterval();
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
