// Fuzz bytes play the dialling peer against the accepting handshake and admission, with the
// test authenticator, over an in-memory stream: every input ends in an error or in a filed
// session that then reads the rest as frames and ends at the stream's end.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/engine/tcp/tcp.h"
#include "quellnet/engine/testing.h"
#include "quellnet/engine/testing/test_auth.h"

namespace {

using namespace quellnet::engine;

const std::string kArea(32, 'A');

Engine& TheEngine() {
  static Engine* e = [] {
    Settings s;
    s.handshakeTimeout = std::chrono::seconds(1);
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
  auto stream = std::make_shared<testing::StringStream>(
      std::string(reinterpret_cast<const char*>(data), size));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  tcp::newConnect(e, stream);
  while (e.GetSessionCnt(kArea) != 0) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "a filed session outlived its stream\n");
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
