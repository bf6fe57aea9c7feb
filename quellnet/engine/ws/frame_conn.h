#pragma once

// Frames on a WebSocket connection: one binary message each way, by blocking calls or, for a
// connection made on one of the engine's loops, on that loop.

#include <memory>

#include "quellnet/engine/link_session.h"
#include "quellnet/engine/ws/ws.h"

namespace quellnet::engine::ws {

class WsFrameConn final : public FrameConn {
 public:
  WsFrameConn(std::shared_ptr<WsMessageConn> c, Side side);
  ~WsFrameConn() override;
  platform::error::Error WriteFrame(std::string_view frame, Clock::time_point deadline) override {
    return conn_->WriteMessageUntil(frame, deadline);
  }
  // A handler on the session's loop replies without waiting for the loop; a sender elsewhere
  // finds nothing written and queues its frame for the loop.
  bool CanWriteNow() const override { return conn_->CanWriteNow(); }
  platform::error::Result<size_t> WriteNow(std::shared_ptr<const std::string> frame) override {
    return conn_->WriteNow(*frame);
  }
  platform::error::Result<Packet> ReadFrame() override;
  // The underlying connection, without a close message; a failure is logged.
  void Close() override;
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // A connection made on one of the engine's loops runs its session there.
  LoopIo* Loop() override;

 private:
  std::shared_ptr<WsMessageConn> conn_;
  const Side side_;
  std::unique_ptr<LoopIo> loopIo_;
};

}  // namespace quellnet::engine::ws
