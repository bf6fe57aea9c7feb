/*
 * Dials a WebSocket peer and authenticates it before the session carries frames. Two of the entry
 * points hand Connect to the engine as the step that makes the connection; the third finishes a
 * session that already has one. Connect attaches the frame connection last, so a client gets it
 * only after the handshake has succeeded, and each failure after the dial closes the connection
 * first.
 */
#include <fmt/format.h>

#include "platform/net/loop.h"
#include "platform/net/net.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/ws/frame_conn.h"
#include "quellnet/engine/ws/ws.h"

namespace quellnet::engine::ws {

using platform::error::Error;
using platform::error::Result;

const Error ErrNotProxy = Error::New("address of not proxy can not be conn ");
const Error ErrNoAuth = Error::New("areaName auth don't exist");

namespace {

void LogDialError(LogFormat<std::string> f, const std::string& text) {
  if (LeveledLogger* l = Log()) l->Error(f, text);
}

}  // namespace

KeyResult Connect(Engine& engine, Client& c, bool isWssConn) {
  KeyResult r;
  bool toGodAddr = false;
  r.err = engine.CheckGodAddr(c, ErrNotProxy, toGodAddr);
  if (r.err) return r;

  const std::string url = fmt::format("{}://{}:{}", isWssConn ? "wss" : "ws", c.ip, c.port);
  if (c.port > 65535) {
    r.err = Error::New(fmt::format("dial {}: invalid port", url));
    LogDialError("connect error:%s", r.err.Text());
    return r;
  }
  platform::ws::Options o;
  o.handshakeTimeout = engine.settings().wsHandshakeTimeout;
  o.writeBufferSize = WsWriteBufferSize;
  o.readLimit = kHandshakeLimit;   // the answer byte and the authenticator's messages
  o.loop = engine.loops().Next();  // the session runs there
  auto dialled = platform::ws::Dial(url, o);
  if (!dialled) {
    LogDialError("connect error:%s", dialled.error().Text());
    r.err = dialled.error();
    return r;
  }
  auto conn = std::make_shared<WsMessageConn>(std::move(*dialled));
  auto remote = platform::net::SplitHostPort(conn->RemoteAddr());
  if (!remote) {
    LogDialError("connect error:%s", remote.error().Text());
    conn->Close();
    r.err = remote.error();
    return r;
  }
  // From here c carries the remote address the connection reports, in place of the one asked for.
  c.ip = remote->first;
  c.port = remote->second;

  auto [auth, found] = engine.GetAuth(c.GetAreaName());
  if (!found) {
    if (LeveledLogger* l = Log()) l->Error("areaName auth don't exist!!!");
    conn->Close();
    r.err = ErrNoAuth;
    return r;
  }
  // Replaces r whole, so anything to be kept in the result must be set after this call.
  r = auth->SendWsKey(*conn, c, c.serverName, toGodAddr);
  if (r.err) {
    LogDialError("connect error:%s", r.err.Text());
    conn->Close();
    // The peer does not serve the area: a pause before the caller dials on.
    if (r.err.Text() == Error_different_netid.Text()) {
      // The error is matched by its text, so another error object with the same wording counts
      // too. The connection is already closed and is not held open through the pause.
      engine.DialBackoff();
    }
    return r;
  }
  conn->SetReadLimit(kFrameLimit);  // the peer is proven: frames follow
  // Comes after the limit is raised, so that the session's first frame is not measured against the
  // smaller handshake limit.
  c.Attach(std::make_shared<WsFrameConn>(conn, Side::Outgoing));
  return r;
}

Result<Dialled> AddClientWsConn(Engine& engine, std::string_view areaName, const std::string& ip,
                                uint32_t port, bool powerful, const std::string& onlyAddOneSess,
                                bool isWssConn) {
  // The lambda holds engine by reference, so it must not run once the engine is gone.
  return engine.AddClientConnWith(
      areaName, ip, port, powerful, onlyAddOneSess, kWsClientRow,
      [&engine, isWssConn](Client& c) { return Connect(engine, c, isWssConn); });
}

Result<std::pair<std::shared_ptr<Client>, std::any>> GetWsConnectInfoByIpAddr(
    Engine& engine, std::string_view areaName, const std::string& ip, uint32_t port,
    bool isWssConn) {
  // Leaves the session filed but not started; the caller passes the returned client and params to
  // AddWsConnectBySessionAndNode to start it.
  return engine.GetConnectInfoByIpAddrWith(
      areaName, ip, port, kWsClientRow,
      [&engine, isWssConn](Client& c) { return Connect(engine, c, isWssConn); });
}

void AddWsConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                  const std::shared_ptr<Client>& s, std::any params) {
  // Needs neither a row nor Connect, since the client got its connection in the first step.
  engine.AddConnectBySessionAndNode(areaName, s, std::move(params));
}

}  // namespace quellnet::engine::ws
