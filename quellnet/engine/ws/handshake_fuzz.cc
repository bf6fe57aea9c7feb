// Fuzz bytes play the dialling peer's messages against the accepting handshake and admission,
// with the test authenticator: the input is messages, each a 2-byte little-endian length and
// its bytes. Every input ends in an error or in a filed session that reads the remaining
// messages as frames and ends when they run out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/engine/testing/test_auth.h"
#include "quellnet/engine/ws/ws.h"

namespace {

using namespace quellnet::engine;
using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const std::string kArea(32, 'A');

// Messages cut from the input; writes go nowhere.
class FuzzConn final : public platform::ws::Conn {
 public:
  explicit FuzzConn(std::string data) : data_(std::move(data)) {}
  Result<std::string> Read(platform::ws::MessageType* type) override {
    std::lock_guard l(mu_);
    if (closed_) return Fail(platform::net::ErrClosed);
    if (data_.size() - pos_ < 2) return Fail(platform::net::ErrEndOfStream);
    size_t len = static_cast<uint8_t>(data_[pos_]) | static_cast<uint8_t>(data_[pos_ + 1]) << 8;
    pos_ += 2;
    len = std::min(len, data_.size() - pos_);
    if (len > limit_) return Fail(platform::ws::ErrReadLimit);
    std::string m = data_.substr(pos_, len);
    pos_ += len;
    if (type) *type = platform::ws::MessageType::Binary;
    return m;
  }
  using platform::ws::Conn::Write;
  Error Write(platform::ws::MessageType, std::string_view,
              std::optional<platform::ws::Clock::time_point>) override {
    std::lock_guard l(mu_);
    return closed_ ? platform::net::ErrClosed : Error();
  }
  Error WriteClose(uint16_t, std::string_view) override { return Close(); }
  void SetReadLimit(uint64_t n) override {
    std::lock_guard l(mu_);
    limit_ = n;
  }
  void SetDeadline(std::optional<platform::ws::Clock::time_point>) override {}
  Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    return {};
  }
  uint16_t CloseCode() const override { return 0; }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }

 private:
  std::mutex mu_;
  const std::string data_;
  size_t pos_ = 0;
  uint64_t limit_ = UINT64_MAX;
  bool closed_ = false;
};

Engine& TheEngine() {
  static Engine* e = [] {
    Settings s;
    s.poolIdleThreads = 4;
    auto* engine =
        new Engine(keystore::adapter::base58::Encode(std::string(32, '\x07')), "", "", s);
    engine->AddAuth(std::make_shared<testing::TestAuth>(kArea, std::string(32, '\x07'), "mf"));
    return engine;
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine& e = TheEngine();
  auto conn = std::make_shared<ws::WsMessageConn>(
      std::make_unique<FuzzConn>(std::string(reinterpret_cast<const char*>(data), size)));
  conn->SetReadLimit(ws::kAreaNameLimit);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  ws::newWsConnect(e, conn);
  while (e.GetSessionCnt(kArea) != 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "a filed session outlived its messages\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
