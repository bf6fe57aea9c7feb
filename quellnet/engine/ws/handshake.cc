#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/ws/frame_conn.h"
#include "quellnet/engine/ws/ws.h"

namespace quellnet::engine::ws {

using platform::error::Error;
using platform::error::Is;

AcceptedKey RecvWsKey(Engine& engine, WsMessageConn& conn, const std::string& name) {
  AcceptedKey out;
  conn.SetDeadline(Clock::now() + engine.settings().handshakeTimeout);
  // Cleared on every way out, the authenticator's part included.
  struct Clear {
    WsMessageConn& c;
    ~Clear() { c.SetDeadline(std::nullopt); }
  } clear{conn};

  auto area = conn.ReadMessage();
  if (!area) {
    out.key.err = area.error();
    return out;
  }
  // The area name was held to a short message; the authenticator's may be longer.
  conn.SetReadLimit(kHandshakeLimit);
  auto [auth, found] = engine.GetAuth(*area);
  const char answer = static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different);
  if ((out.key.err = conn.WriteMessage(std::string_view(&answer, 1)))) return out;
  if (!found) {
    out.key.err = Error_different_netid;
    return out;
  }
  out.key = auth->RecvWsKey(conn, name);
  out.remoteAreaName = std::move(*area);
  // A proven peer's messages are frames.
  if (!out.key.err) conn.SetReadLimit(kFrameLimit);
  return out;
}

namespace {

void Admit(Engine& engine, const std::shared_ptr<WsMessageConn>& conn) {
  Guarded([&] {
    AcceptedKey r = RecvWsKey(engine, *conn, engine.name());
    if (const Error& err = r.key.err) {
      if (!Is(err, ErrEndOfStream) && !Is(err, ErrResetByPeer)) {
        if (LeveledLogger* l = Log()) {
          l->Warn("Accept connection error:%s engineName:%s", err.Text(), engine.name());
        }
      }
      conn->Close();
      return;
    }
    engine.AdmitConnection(r.remoteAreaName, r.key,
                           std::make_shared<WsFrameConn>(conn, Side::Accepted), kWsServerRow);
  });
}

}  // namespace

void newWsConnect(Engine& engine, std::shared_ptr<WsMessageConn> conn) { Admit(engine, conn); }

void newWssConnect(Engine& engine, std::shared_ptr<WsMessageConn> conn) { Admit(engine, conn); }

}  // namespace quellnet::engine::ws
