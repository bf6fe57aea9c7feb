#pragma once

// A QUIC connection and its one stream as the engine's handles, their ends reported as the
// engine's values. Closing the stream closes the connection with code 0 and no reason. A
// connection made on one of the engine's loops runs its session there.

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

class QuicStream final : public ByteStream, private LoopIo {
 public:
  QuicStream(std::shared_ptr<platform::quic::Conn> c, std::shared_ptr<platform::quic::Stream> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override;
  platform::error::Error WriteAll(std::string_view bytes) override;
  platform::error::Error WriteAllUntil(std::string_view bytes, Clock::time_point deadline) override;
  // A sender's frame goes to the connection from its own thread while nothing waits before it.
  bool CanWriteNow() const override { return true; }
  platform::error::Result<size_t> WriteNow(std::string_view bytes) override;
  platform::error::Result<size_t> WriteFrameNow(std::shared_ptr<const std::string> frame) override;
  void SetDeadline(std::optional<Clock::time_point> at) override;
  void Close() override { c_->CloseWithError(0, ""); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  LoopIo* Loop() override { return c_->Loop() ? this : nullptr; }

 private:
  const std::shared_ptr<platform::net::Loop>& loop() const override { return c_->Loop(); }
  void AsyncWaitReadable(std::function<void()> done) override {
    s_->AsyncWaitReadable(std::move(done));
  }
  platform::error::Result<size_t> ReadNow(std::span<uint8_t> buf) override;
  bool TakesWhole() const override { return true; }
  platform::error::Result<size_t> TakeNow(std::string& into) override;
  void AsyncWrite(std::span<const std::string_view> pieces,
                  std::function<void(platform::error::Error)> done) override;
  void AsyncWriteKept(std::span<const std::string_view> pieces,
                      std::span<const std::shared_ptr<const void>> keep,
                      std::function<void(platform::error::Error)> done) override;

  std::shared_ptr<platform::quic::Conn> c_;
  std::shared_ptr<platform::quic::Stream> s_;
};

}  // namespace quellnet::engine::quic
