#pragma once

// A TCP connection as the engine's byte stream, its ends reported as the engine's values. Reads
// go through a small buffer, so that a frame's length and body, and the frames queued behind
// them, cost one system call rather than two each.

#include <cstdint>
#include <memory>

#include "platform/net/net.h"
#include "quellnet/engine/conn.h"

namespace quellnet::engine::tcp {

class TcpStream final : public ByteStream, private LoopIo {
 public:
  explicit TcpStream(std::unique_ptr<platform::net::Conn> conn) : conn_(std::move(conn)) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override;
  platform::error::Error WriteAll(std::string_view bytes) override;
  platform::error::Error WriteAllUntil(std::string_view bytes, Clock::time_point deadline) override;
  bool CanWriteNow() const override { return true; }
  platform::error::Result<size_t> WriteNow(std::string_view bytes) override;
  void SetDeadline(std::optional<Clock::time_point> at) override;
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const { return conn_->LocalAddr(); }
  platform::net::Conn& conn() { return *conn_; }
  // A connection made on a loop runs there once the handshake is over.
  LoopIo* Loop() override { return conn_->loop() ? this : nullptr; }
  std::string TakeReadAhead() override;

 private:
  static constexpr size_t kBufferSize = 16 << 10;

  const std::shared_ptr<platform::net::Loop>& loop() const override { return conn_->loop(); }
  void AsyncWaitReadable(std::function<void()> done) override {
    conn_->AsyncWaitReadable(std::move(done));
  }
  platform::error::Result<size_t> ReadNow(std::span<uint8_t> buf) override;
  void AsyncWrite(std::span<const std::string_view> pieces,
                  std::function<void(platform::error::Error)> done) override;

  std::unique_ptr<platform::net::Conn> conn_;
  // Read ahead, taken on the first read; [begin_, end_) is not yet handed out.
  std::unique_ptr<uint8_t[]> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace quellnet::engine::tcp
