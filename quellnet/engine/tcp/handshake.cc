#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/tcp/tcp.h"

namespace quellnet::engine::tcp {

using platform::error::Error;
using platform::error::Is;

AcceptedKey RecvKey(Engine& engine, ByteStream& conn, const std::string& name) {
  AcceptedKey out;
  conn.SetDeadline(Clock::now() + engine.settings().handshakeTimeout);
  // Cleared on every way out, the authenticator's part included.
  struct Clear {
    ByteStream& c;
    ~Clear() { c.SetDeadline(std::nullopt); }
  } clear{conn};

  std::string area(32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(area.data());
  if ((out.key.err = conn.ReadExact({p, 4}))) return out;
  if ((out.key.err = conn.ReadExact({p + 4, 28}))) return out;

  auto [auth, found] = engine.GetAuth(area);
  const char answer = static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different);
  if ((out.key.err = conn.WriteAll(std::string_view(&answer, 1)))) return out;
  if (!found) {
    out.key.err = Error_different_netid;
    return out;
  }
  out.key = auth->RecvKey(conn, name);
  out.remoteAreaName = std::move(area);
  return out;
}

void newConnect(Engine& engine, std::shared_ptr<ByteStream> conn) {
  Guarded([&] {
    AcceptedKey r = RecvKey(engine, *conn, engine.name());
    if (const Error& err = r.key.err) {
      if (!Is(err, ErrEndOfStream) && !Is(err, ErrResetByPeer)) {
        if (LeveledLogger* l = Log()) {
          l->Warn("Accept connection error:%s engineName:%s", err.Text(), engine.name());
        }
      }
      conn->Close();
      return;
    }
    engine.AdmitConnection(r.remoteAreaName, r.key, std::make_shared<StreamFrameConn>(conn),
                           kTcpRow);
  });
}

}  // namespace quellnet::engine::tcp
