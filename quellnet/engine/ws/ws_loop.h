#pragma once

// A WebSocket connection made on one of the engine's loops, as its sessions there see it: each
// frame one binary message.

#include <memory>

#include "platform/net/loop.h"
#include "quellnet/engine/conn.h"
#include "quellnet/engine/ws/ws.h"

namespace quellnet::engine::ws {

class WsLoopIo final : public LoopIo {
 public:
  // c outlives this (the frame connection holds both).
  WsLoopIo(WsMessageConn& c, std::shared_ptr<platform::net::Loop> loop)
      : conn_(c), loop_(std::move(loop)) {}
  const std::shared_ptr<platform::net::Loop>& loop() const override { return loop_; }
  bool Messages() const override { return true; }
  void AsyncReadMessage(std::string& into,
                        std::function<void(platform::error::Error)> done) override {
    conn_.AsyncRead(into, std::move(done));
  }
  // Messages are read whole (above), never as bytes.
  void AsyncWaitReadable(std::function<void()> done) override { done(); }
  platform::error::Result<size_t> ReadNow(std::span<uint8_t>) override {
    return platform::error::Fail("websocket: messages are read whole");
  }
  void AsyncWrite(std::span<const std::string_view> pieces,
                  std::function<void(platform::error::Error)> done) override {
    conn_.AsyncWrite(pieces, std::move(done));
  }

 private:
  WsMessageConn& conn_;
  const std::shared_ptr<platform::net::Loop> loop_;
};

}  // namespace quellnet::engine::ws
