// Echo over 127.0.0.1: two engines (a session's Send, the peer's handler echoing with Send) over
// TCP, QUIC and WebSocket, against a plain Asio client and server moving the same frame bytes, with
// N frames in flight; and the threads and resident memory that idle sessions cost.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/engine/quic/quic.h"
#include "quellnet/engine/tcp/tcp.h"
#include "quellnet/engine/testing.h"
#include "quellnet/engine/testing/test_auth.h"
#include "quellnet/engine/ws/ws.h"

namespace {

using namespace quellnet::engine;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
namespace qtcp = quellnet::engine::tcp;

const std::string kArea(32, 'A');
const std::string kPayload(1024, 'p');

enum class Transport { Tcp, Quic, Ws };

struct Pair {
  std::unique_ptr<Engine> a, b;
  std::shared_ptr<testing::TestAuth> bAuth;
  uint16_t port = 0;
  Transport transport;
  explicit Pair(Transport t = Transport::Tcp) : transport(t) {
    for (uint8_t id : {1, 2}) {
      std::string node(32, static_cast<char>(id));
      auto e = std::make_unique<Engine>(keystore::adapter::base58::Encode(node));
      auto auth = std::make_shared<testing::TestAuth>(kArea, node, "m" + std::to_string(id));
      e->AddAuth(auth);
      (id == 1 ? a : b) = std::move(e);
      if (id == 2) bAuth = auth;
    }
    switch (transport) {
      case Transport::Tcp:
        if (qtcp::Listen(*b, "127.0.0.1", 0, true)) std::abort();
        port = b->GetTcpHost().second;
        break;
      case Transport::Quic:
        if (quellnet::engine::quic::ListenQuic(*b, "127.0.0.1", 0, true)) std::abort();
        port = b->GetQuicPort();
        break;
      case Transport::Ws:
        if (quellnet::engine::ws::ListenWs(b.get(), "127.0.0.1", 0, true)) std::abort();
        port = b->GetWsPort(false);
        break;
    }
  }
  std::shared_ptr<Client> Dial() {
    platform::error::Result<Dialled> r =
        std::unexpected(platform::error::Error::New("no transport"));
    switch (transport) {
      case Transport::Tcp:
        r = qtcp::AddClientConn(*a, kArea, "127.0.0.1", port, false, "kad");
        break;
      case Transport::Quic:
        r = quellnet::engine::quic::AddClientQuicConn(*a, kArea, "127.0.0.1", port, false, "kad");
        break;
      case Transport::Ws:
        r = quellnet::engine::ws::AddClientWsConn(*a, kArea, "127.0.0.1", port, false, "kad",
                                                  false);
        break;
    }
    if (!r) return nullptr;
    auto* c = std::get_if<std::shared_ptr<Client>>(&*r);
    return c ? *c : nullptr;
  }
};

void EngineEcho(benchmark::State& state, Transport transport) {
  const int n = static_cast<int>(state.range(0));
  Pair p(transport);
  std::mutex mu;
  std::condition_variable cv;
  int echoes = 0;
  p.b->RegisterMsg(kArea, 7, [](Controller&, Packet pk) {
    (void)pk.Session->Send(8, pk.Data, std::nullopt, std::chrono::seconds(0));
  });
  p.a->RegisterMsg(kArea, 8, [&](Controller&, Packet) {
    std::lock_guard l(mu);
    if (++echoes == n) cv.notify_one();
  });
  auto c = p.Dial();
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      if (c->Send(7, kPayload, std::nullopt, std::chrono::seconds(0))) {
        state.SkipWithError("send failed");
        return;
      }
    }
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return echoes == n; })) {
      state.SkipWithError("echo lost");
      return;
    }
    echoes = 0;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_EngineEcho(benchmark::State& state) { EngineEcho(state, Transport::Tcp); }
BENCHMARK(BM_EngineEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

void BM_EngineEchoQuic(benchmark::State& state) { EngineEcho(state, Transport::Quic); }
BENCHMARK(BM_EngineEchoQuic)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

// The same over WebSocket: one binary message per frame.
void BM_EngineWsEcho(benchmark::State& state) { EngineEcho(state, Transport::Ws); }
BENCHMARK(BM_EngineWsEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

void BM_PlainAsioEcho(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string frame = *MarshalPacket(7, kPayload, std::nullopt);
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread server([&] {
    boost::system::error_code ec;
    Tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) return;
    s.set_option(Tcp::no_delay(true), ec);
    std::string body;
    for (;;) {
      uint8_t head[8];
      if (asio::read(s, asio::buffer(head), ec) != 8) return;
      uint64_t len = 0;
      for (int i = 7; i >= 0; i--) len = len << 8 | head[i];
      body.resize(len);
      if (asio::read(s, asio::buffer(body), ec) != len) return;
      asio::write(s, asio::buffer(head), ec);
      asio::write(s, asio::buffer(body), ec);
      if (ec) return;
    }
  });
  Tcp::socket c(io);
  c.connect(acceptor.local_endpoint());
  c.set_option(Tcp::no_delay(true));
  std::string got(frame.size(), '\0');
  for (auto _ : state) {
    for (int i = 0; i < n; i++) asio::write(c, asio::buffer(frame));
    for (int i = 0; i < n; i++) asio::read(c, asio::buffer(got));
  }
  state.SetItemsProcessed(state.iterations() * n);
  c.close();
  server.join();
}
BENCHMARK(BM_PlainAsioEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

void BM_IdleSessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Pair p;
    p.bAuth->SetUniqueMachineIDs(true);
    auto warm = p.Dial();  // the pools and the first buffers come with the first session
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long threads0 = testing::ProcStatus("Threads"), rss0 = testing::ProcStatus("VmRSS");
    std::vector<std::shared_ptr<Client>> sessions;
    for (int i = 0; i < n; i++) sessions.push_back(p.Dial());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["threads_per_session_pair"] =
        static_cast<double>(testing::ProcStatus("Threads") - threads0) / n;
    state.counters["rss_kib_per_session_pair"] =
        static_cast<double>(testing::ProcStatus("VmRSS") - rss0) / n;
    state.counters["sessions_up"] = static_cast<double>(p.a->GetSessionCnt(kArea));
  }
}
BENCHMARK(BM_IdleSessions)->Arg(100)->Iterations(1)->UseRealTime();

}  // namespace
