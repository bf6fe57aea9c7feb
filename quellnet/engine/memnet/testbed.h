#pragma once

// Engines for tests: scaled times, an area authenticator that only names its area, a watchdog
// for calls that must return, and a poll for conditions other tasks bring about.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/engine/memnet/memnet.h"
#include "quellnet/engine/testing.h"

namespace quellnet::engine::memnet::testbed {

using namespace std::chrono_literals;

inline Settings Scaled() {
  Settings s;
  s.heartBeat_interval = 50ms;
  s.heartBeat_timeout = 400ms;
  s.KeepConnTimeout = 600ms;
  s.SendTimeOut = 2s;
  s.connectingDelay = 50ms;
  s.loopThreads = 2;
  return s;
}

// A 32-byte node id whose first byte orders the ids.
inline std::string ID(uint8_t first) {
  std::string id(32, '\x11');
  id[0] = static_cast<char>(first);
  return id;
}

inline std::unique_ptr<Engine> NewEngine(uint8_t first, Settings s = Scaled()) {
  testing::LogFile();
  return std::make_unique<Engine>(keystore::adapter::base58::Encode(ID(first)), "", "", s);
}

class AreaAuth final : public Auth {
 public:
  explicit AreaAuth(std::string area) : area_(std::move(area)) {}
  std::string GetAreaName() override { return area_; }
  KeyResult RecvKey(ByteStream&, const std::string&) override { return Refused(); }
  KeyResult RecvQuicKey(QuicConn&, ByteStream&, const std::string&) override { return Refused(); }
  KeyResult RecvWsKey(MessageConn&, const std::string&) override { return Refused(); }
  KeyResult SendKey(ByteStream&, Session&, const std::string&, bool) override { return Refused(); }
  KeyResult SendQuicKey(QuicConn&, ByteStream&, Session&, const std::string&, bool) override {
    return Refused();
  }
  KeyResult SendWsKey(MessageConn&, Session&, const std::string&, bool) override {
    return Refused();
  }

 private:
  static KeyResult Refused() {
    KeyResult r;
    r.err = Error_node_unwanted;
    return r;
  }
  std::string area_;
};

inline Peer Machine(std::string id) {
  Peer p;
  p.machineID = std::move(id);
  return p;
}

inline const std::string kArea(32, 'A');
inline const std::string kOther(32, 'B');

// Fails the whole binary when fn does not return: the test would have hung.
template <class F>
void MustReturn(const char* what, F&& fn) {
  auto done = std::async(std::launch::async, std::forward<F>(fn));
  if (done.wait_for(20s) != std::future_status::ready) {
    std::fprintf(stderr, "hung: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  done.get();
}

// Polls until pred holds; false after a long grace (the condition never came).
template <class P>
bool Eventually(P&& pred) {
  for (int i = 0; i < 2000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

inline std::shared_ptr<Client> Session(const Network::DialResult& r) {
  if (!r.dialled) return nullptr;
  auto* c = std::get_if<std::shared_ptr<Client>>(&*r.dialled);
  return c ? *c : nullptr;
}

}  // namespace quellnet::engine::memnet::testbed
