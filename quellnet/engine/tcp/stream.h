#pragma once

// A TCP connection as the engine's byte stream, its ends reported as the engine's values.

#include <memory>

#include "platform/net/net.h"
#include "quellnet/engine/conn.h"

namespace quellnet::engine::tcp {

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(std::unique_ptr<platform::net::Conn> conn) : conn_(std::move(conn)) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override;
  platform::error::Error WriteAll(std::string_view bytes) override;
  void SetDeadline(std::optional<Clock::time_point> at) override;
  void Close() override { conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const { return conn_->LocalAddr(); }
  platform::net::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<platform::net::Conn> conn_;
};

}  // namespace quellnet::engine::tcp
