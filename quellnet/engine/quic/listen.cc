#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/net/loop.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/quic/quic.h"

namespace quellnet::engine::quic {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Is;
using platform::error::Result;
namespace pq = platform::quic;

namespace {

std::atomic<int> loopsRunning{0};

void LogListenError(const Error& err) {
  if (LeveledLogger* l = Log()) l->Error("err:%s, listen type:%s", err.Text(), "udp");
}

// One QUIC listener of an engine and its accept loop, which runs once: Recovery does not
// restart it.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(Engine& engine, std::shared_ptr<pq::Listener> lis)
      : engine_(engine), lis_(std::move(lis)) {}

  void Run() {
    loopsRunning++;
    Guarded([&] { Accept(); });
    loopsRunning--;
  }

  // The engine keeps one QUIC listener; closing it closes those it replaced too, so that no
  // earlier loop outlives the engine.
  std::shared_ptr<ListenerHandle> Handle(std::shared_ptr<ListenerHandle> replaced) {
    auto lis = lis_;
    auto h = std::make_shared<ListenerHandle>();
    h->close = [lis, replaced] {
      lis->Close();
      if (replaced && replaced->close) replaced->close();
    };
    return h;
  }

 private:
  void Accept() {
    while (!engine_.IsSuspend()) {
      auto c = lis_->Accept();
      if (!c) {
        if (Is(c.error(), pq::ErrClosed)) return;
        continue;
      }
      if (engine_.IsSuspend()) {
        (*c)->CloseWithError(0, "");
        return;
      }
      Engine& e = engine_;
      std::shared_ptr<pq::Conn> conn = std::move(*c);
      // The hold keeps the engine until the admission is done, as a task would.
      if (const auto& loop = conn->Loop()) {
        loop->Post([&e, conn, held = e.tasks().Hold()]() mutable {
          newQuicConnectOnLoop(e, conn, std::move(held));
        });
        continue;
      }
      // The admission blocks on its peer for at most the handshake deadlines it sets, and the
      // pool gives work that waits behind it a thread of its own.
      engine_.pool().Submit([&e, conn, held = e.tasks().Hold()] { newQuicConnect(e, conn); });
    }
  }

  Engine& engine_;
  const std::shared_ptr<pq::Listener> lis_;
};

}  // namespace

int AcceptLoopsRunning() { return loopsRunning.load(); }

Result<pq::Config> generateTLSConfig() {
  pq::CertificateRequest req;
  req.rsaBits = 2048;
  req.serial = 1;
  req.commonName = "localhost";
  req.organisation = "quellnet peer";
  req.validDays = 36500;
  req.digitalSignature = true;
  req.nonRepudiation = true;
  req.clientAuth = true;
  auto pair = pq::SelfSigned(req);
  if (!pair) return Fail(pair.error());
  pq::Config c;
  c.alpn = {kAlpn};
  c.certPem = std::move(pair->certPem);
  c.keyPem = std::move(pair->keyPem);
  return c;
}

Error ListenQuic(Engine& engine, const std::string& ip, uint32_t port, bool async) {
  if (port > 65535) {
    Error err = Error::New(fmt::format("address {}:{}: invalid port", ip, port));
    LogListenError(err);
    return err;
  }
  auto config = generateTLSConfig();
  if (!config) {
    // A node that cannot make its key has no QUIC identity at all.
    std::fprintf(stderr, "%s\n", config.error().Text().c_str());
    std::exit(1);
  }
  config->maxIdleTimeout = engine.settings().quicIdleTimeout;
  config->keepAlivePeriod = engine.settings().quicKeepAlive;
  // A socket on each of the engine's loops, among which the system spreads the peers: each
  // connection and its session then run on the loop of the socket its peer's datagrams reach.
  platform::net::Loops& loops = engine.loops();
  config->loop = loops.Next();
  for (size_t i = 1; i < loops.Size(); i++) config->moreLoops.push_back(loops.Next());
  auto lis = pq::Listener::Listen(ip, static_cast<uint16_t>(port), *config);
  if (!lis) {
    LogListenError(lis.error());
    return lis.error();
  }
  std::shared_ptr<pq::Listener> shared = std::move(*lis);
  auto loop = std::make_shared<AcceptLoop>(engine, shared);
  engine.SetListeners(nullptr, loop->Handle(engine.GetQuicListener()), nullptr);
  engine.SetQuicPort(shared->Port());
  if (async) {
    engine.tasks().Start([loop] { loop->Run(); });
  } else {
    loop->Run();
  }
  return {};
}

}  // namespace quellnet::engine::quic
