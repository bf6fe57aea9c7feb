#pragma once

// A QUIC connection and its one stream as the engine's handles, their ends reported as the
// engine's values. Closing the stream closes the connection with code 0 and no reason.

#include <memory>

#include "platform/quic/quic.h"
#include "quellnet/engine/conn.h"

namespace quellnet::engine::quic {

class QuicHandle final : public QuicConn {
 public:
  explicit QuicHandle(std::shared_ptr<platform::quic::Conn> c) : c_(std::move(c)) {}
  void CloseWithError(uint64_t code, std::string_view reason) override {
    c_->CloseWithError(code, reason);
  }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  platform::error::Result<std::string> ExportKeyingMaterial(std::string_view label,
                                                            std::string_view context,
                                                            size_t length) const override {
    return c_->ExportKeyingMaterial(label, context, length);
  }

 private:
  std::shared_ptr<platform::quic::Conn> c_;
};

class QuicStream final : public ByteStream {
 public:
  QuicStream(std::shared_ptr<platform::quic::Conn> c, std::shared_ptr<platform::quic::Stream> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override;
  platform::error::Error WriteAll(std::string_view bytes) override;
  platform::error::Error WriteAllUntil(std::string_view bytes, Clock::time_point deadline) override;
  void SetDeadline(std::optional<Clock::time_point> at) override;
  void Close() override { c_->CloseWithError(0, ""); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }

 private:
  std::shared_ptr<platform::quic::Conn> c_;
  std::shared_ptr<platform::quic::Stream> s_;
};

}  // namespace quellnet::engine::quic
