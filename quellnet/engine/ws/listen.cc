/*
 * Opens the engine's plain and TLS WebSocket listeners and turns each upgraded request into a
 * handshake. A listen call checks its arguments, binds the port and records the listener in the
 * engine, then serves on a task or on the caller's thread. Each request is upgraded on its
 * connection's loop and the connection handed to AcceptOnLoop, which reads the area name there.
 * Holds on the engine's tasks cover this work, so the engine outlasts handshakes still under way.
 */
#include <fmt/format.h>

#include "platform/net/loop.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/ws/ws.h"

namespace quellnet::engine::ws {

using platform::error::Error;
namespace pws = platform::ws;

const Error ErrEngineNil = Error::New("engine is nil");
const Error ErrCertEmpty = Error::New("websocket certificate is empty");

namespace {

void LogError(LogFormat<std::string> f, const std::string& text) {
  if (LeveledLogger* l = Log()) l->Error(f, text);
}

// On the connection's loop: the upgrade, then the area-name step there.
void Serve(Engine* en, std::unique_ptr<pws::Request> r) {
  if (!en) {
    if (LeveledLogger* l = Log()) l->Error("websocket ServeHTTP engine is nil");
    return;
  }
  // The request is dropped without an upgrade or a log line, and the listener stays open for when
  // the engine recovers.
  if (en->IsSuspend()) return;
  const Settings& s = en->settings();
  pws::UpgradeOptions o;
  o.handshakeTimeout = s.wsHandshakeTimeout;
  o.writeBufferSize = WsWriteBufferSize;
  // Holds the first message to the size of an area name; the handshake raises the limit as the
  // peer gets further.
  o.readLimit = kAreaNameLimit;
  o.origins = s.wsOrigins;
  Engine& e = *en;
  // The hold passes on into AcceptOnLoop, which keeps the captured reference to the engine valid
  // until the handshake ends.
  r->AsyncUpgrade(o, [&e, held = e.tasks().Hold()](auto c) {
    if (!c) {
      LogError("websocket newUpgrader.Upgrade err:%s", c.error().Text());
      return;
    }
    AcceptOnLoop(e, std::make_shared<WsMessageConn>(std::move(*c)), held);
  });
}

Error Open(Engine& e, const std::string& ip, uint32_t port, bool async, bool wss) {
  // Checked before the cast to uint16_t below, which would turn 65536 into 0, a request for any
  // free port.
  if (port > 65535) {
    Error err = Error::New(fmt::format("address {}:{}: invalid port", ip, port));
    LogError("%s", err.Text());
    return err;
  }
  pws::ServerOptions so;
  so.requestTimeout = e.settings().wsHandshakeTimeout;
  // The sessions run on the engine's loops.
  so.loop = [en = &e] { return en->loops().Next(); };
  if (wss) {
    so.certFile = e.CertFilePath;
    so.keyFile = e.KeyFilePath;
  }
  auto opened = pws::Server::Listen(ip, static_cast<uint16_t>(port), so);
  if (!opened) {
    LogError("%s", opened.error().Text());
    return opened.error();
  }
  std::shared_ptr<pws::Server> server = std::move(*opened);
  // The listener this one replaces closes with it: the engine would otherwise wait for ever
  // for a server that nothing can end.
  auto handle = std::make_shared<ListenerHandle>();
  // The earlier handle is captured before SetListeners puts this one in its place; closing then
  // runs back through the chain.
  handle->close = [server, before = e.ListenerWs()] {
    server->Close();
    if (before && before->close) before->close();
  };
  e.SetListeners(nullptr, nullptr, handle);
  // Records the port actually bound, which differs from the argument when that is 0.
  e.SetWsHost(ip, server->Port(), wss);

  Engine* en = &e;
  pws::AsyncHandler handler;
  if (wss) {
    handler = [h = WssHandler{en}](std::unique_ptr<pws::Request> r) { h.ServeHTTP(std::move(r)); };
  } else {
    handler = [h = WsHandler{en}](std::unique_ptr<pws::Request> r) { h.ServeHTTP(std::move(r)); };
  }
  // The engine waits for every connection accepted until its handshake has ended.
  auto run = [en, server, handler] {
    return server->ServeAsync(
        handler, [en] { return en->tasks().Hold(); },
        [](const Error& err) { LogError("websocket accept err:%s", err.Text()); });
  };
  if (async) {
    // The caller learns of a failure to bind, but the result of serving is dropped; without async
    // it is returned once serving ends.
    e.tasks().Start([run] { (void)run(); });
    return {};
  }
  return run();
}

}  // namespace

void WsHandler::ServeHTTP(std::unique_ptr<pws::Request> r) const { Serve(En, std::move(r)); }

void WssHandler::ServeHTTP(std::unique_ptr<pws::Request> r) const { Serve(En, std::move(r)); }

Error ListenWs(Engine* engine, const std::string& ip, uint32_t port, bool async) {
  if (!engine) return ErrEngineNil;
  return Open(*engine, ip, port, async, false);
}

Error ListenWss(Engine* engine, const std::string& ip, uint32_t port, bool async) {
  if (!engine) return ErrEngineNil;
  // Either path missing is enough to refuse, before a port is bound or a listener recorded.
  if (engine->CertFilePath.empty() || engine->KeyFilePath.empty()) return ErrCertEmpty;
  return Open(*engine, ip, port, async, true);
}

}  // namespace quellnet::engine::ws
