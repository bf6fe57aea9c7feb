/*
 * Runs the accepting side of a link: a keep-alive watch and a bounded outgoing queue. OnFrame
 * pushes keepDeadline_ forward, and either Hold in a task or LoopKeep on a timer closes the
 * session once that moment has passed. SendJSON writes straight away, while SendOld puts frames in
 * outChan_ for a single DrainOutChan job. AfterRecv shuts that queue for good, and
 * outChanCloseLock_ guards its frames and both flags.
 */
#include "quellnet/engine/server_conn.h"

#include "quellnet/engine/engine.h"
#include "quellnet/engine/panic.h"

namespace quellnet::engine {

using platform::error::Error;

const Error ErrSendChannelClose = Error::New("send channel is close");
const Error ErrSendChannelFull = Error::New("send channel is full");

std::shared_ptr<ServerConn> getServerConn(Engine& engine, std::string_view areaName,
                                          const TransportRow& row) {
  return std::make_shared<ServerConn>(engine, engine.store().nextIndex(), std::string(areaName),
                                      row);
}

ServerConn::ServerConn(Engine& engine, uint64_t index, std::string areaName,
                       const TransportRow& row)
    : LinkSession(engine, index, std::move(areaName), Side::Accepted, row),
      keepDeadline_((Clock::now() + engine.settings().KeepConnTimeout).time_since_epoch().count()) {
}

void ServerConn::StartSideTask() {
  if (!row().keepAlive) return;
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  engine_.tasks().Start([self] { self->Hold(); });
}

void ServerConn::OnFrame() {
  // Relaxed order is enough: the watcher needs this one number and reads no other data on the
  // strength of it.
  keepDeadline_.store(
      (Clock::now() + engine_.settings().KeepConnTimeout).time_since_epoch().count(),
      std::memory_order_relaxed);
}

bool ServerConn::OnHeartbeat(const Packet& p) {
  if (p.Data.empty()) return true;
  const uint32_t version = HeartbeatVersion(p.Data);
  if (version == 0) return true;
  auto [cb, found] = engine_.GetVersionCallback(GetAreaName());
  if (!found) return true;
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  return Budgeted([cb, self, version] {
    Guarded([&] { (void)cb(self, version); });
    self->GiveBudget();
  });
}

void ServerConn::StartSideLoop() {
  if (row().keepAlive) LoopKeep();
}

// Each firing reads the deadline afresh. With a 30 s timeout, a timer armed at 0 fires at 30; if a
// frame came at 20, the deadline is 50, so it arms again for 50 and does not close.
void ServerConn::LoopKeep() {
  const Clock::time_point at{Clock::duration(keepDeadline_.load(std::memory_order_relaxed))};
  if (at <= Clock::now()) {
    if (LeveledLogger* log = Log()) log->Error("服务端连接断开");
    OffLoop([self = shared_from_this()] { self->Close(); });
    return;
  }
  // Frames move the deadline without touching the timer, which looks at it when it fires.
  SideTimer().expires_at(at);
  SideTimer().async_wait([self = std::static_pointer_cast<ServerConn>(shared_from_this())](
                             const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error code and ends the chain, as does a session already
    // closing.
    if (!ec && !self->closing()) self->LoopKeep();
  });
}

void ServerConn::AfterRecv() {
  std::lock_guard l(outChanCloseLock_);
  outChanIsClose_ = true;
  // Frames not yet written are dropped; a running DrainOutChan finds the queue empty after its
  // current write and stops.
  outChan_.clear();
}

void ServerConn::Hold() {
  std::unique_lock l(sigMu_);
  for (;;) {
    const Clock::time_point at{Clock::duration(keepDeadline_.load(std::memory_order_relaxed))};
    if (at <= Clock::now()) break;
    // False means the awaited time came without a close, so the loop reads the deadline again,
    // which frames may have moved meanwhile.
    if (sigCv_.wait_until(l, at, [&] { return closed_; })) return;  // Close stopped the timer
  }
  l.unlock();
  if (LeveledLogger* log = Log()) log->Error("服务端连接断开");
  Close();
}

Error ServerConn::SendJSON(uint64_t msgID, const nlohmann::json& data, bool) {
  std::string text;
  try {
    text = data.dump();
  } catch (const nlohmann::json::exception& e) {
    // dump throws on strings that are not valid UTF-8; the caller gets that as an error.
    return Error::New(e.what());
  }
  auto frame = MarshalPacket(msgID, text, std::nullopt);
  if (!frame) return frame.error();
  return WriteDirect(*frame);
}

Error ServerConn::SendOld(uint64_t msgID, std::optional<std::string_view> data,
                          std::optional<std::string_view> dataplus, bool) {
  std::unique_lock l(outChanCloseLock_);
  if (outChanIsClose_) return ErrSendChannelClose;
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return frame.error();
  // The frame being written has already left outChan_, so a capacity of 2 allows two waiting plus
  // one in the writer's hands. One more ends the connection.
  if (static_cast<int64_t>(outChan_.size()) >= engine_.settings().outChanCapacity) {
    // Let go before logging and closing, since AfterRecv takes this same lock.
    l.unlock();
    if (LeveledLogger* log = Log()) {
      log->Warn("conn send err chan is full :%s", AddressNet(GetName()).B58String());
    }
    CloseConnection();
    return ErrSendChannelFull;
  }
  outChan_.push_back(std::move(*frame));
  if (draining_) return {};
  // One writer at a time drains what is held, in order, on the engine's pool: the caller never
  // waits for the peer.
  draining_ = true;
  auto self = std::static_pointer_cast<ServerConn>(shared_from_this());
  engine_.pool().Submit([self] { self->DrainOutChan(); });
  return {};
}

void ServerConn::DrainOutChan() {
  std::unique_lock l(outChanCloseLock_);
  while (!outChan_.empty()) {
    std::string next = std::move(outChan_.front());
    outChan_.pop_front();
    l.unlock();
    (void)WriteDirect(next);
    l.lock();
  }
  // Cleared under the same lock hold that saw the queue empty. A SendOld before it is drained by
  // this job, and one after it starts a new job, so no frame is left waiting.
  draining_ = false;
}

}  // namespace quellnet::engine
