#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/quic/quic.h"
#include "quellnet/engine/quic/stream.h"

namespace quellnet::engine::quic {

using platform::error::Error;
using platform::error::Is;

const TransportRow kQuicRow = {
    CONN_TYPE_QUIC,
    true,
    false,
    false,
    "client The message is not registered, message number:%d",
    "server The message is not registered, message number: %d",
    false,  // the connection's idle time-out drops a silent peer instead
    true,
};

AcceptedKey RecvQuicKey(Engine& engine, QuicConn& conn, ByteStream& stream,
                        const std::string& name) {
  AcceptedKey out;
  stream.SetDeadline(Clock::now() + engine.settings().handshakeTimeout);
  // Cleared on every way out, the authenticator's part included.
  struct Clear {
    ByteStream& s;
    ~Clear() { s.SetDeadline(std::nullopt); }
  } clear{stream};

  std::string area(32, '\0');
  auto* p = reinterpret_cast<uint8_t*>(area.data());
  if ((out.key.err = stream.ReadExact({p, 4}))) return out;
  if ((out.key.err = stream.ReadExact({p + 4, 28}))) return out;

  auto [auth, found] = engine.GetAuth(area);
  const char answer = static_cast<char>(found ? 1 : 2);
  if ((out.key.err = stream.WriteAll(std::string_view(&answer, 1)))) return out;
  if (!found) {
    out.key.err = Error_different_netid;
    return out;
  }
  out.key = auth->RecvQuicKey(conn, stream, name);
  out.remoteAreaName = std::move(area);
  return out;
}

namespace {

void NoStream(const Error& err, platform::quic::Conn& conn) {
  if (LeveledLogger* l = Log()) l->Error("conn.AcceptStream err:%s", err.Text());
  conn.CloseWithError(0, "");
}

// The accepting handshake on the peer's first stream, which blocks on the peer and its
// authenticator.
void OnFirstStream(Engine& engine, const std::shared_ptr<platform::quic::Conn>& conn,
                   std::shared_ptr<platform::quic::Stream> first) {
  QuicHandle handle(conn);
  auto stream = std::make_shared<QuicStream>(conn, std::move(first));
  AcceptedKey r = RecvQuicKey(engine, handle, *stream, engine.name());
  if (const Error& err = r.key.err) {
    if (!Is(err, ErrEndOfStream) &&
        err.Text().find("An existing connection was forcibly closed by the remote host") ==
            std::string::npos) {
      if (LeveledLogger* l = Log()) {
        l->Warn("Accept connection error:%s engineName:%s", err.Text(), engine.name());
      }
    }
    stream->Close();
    return;
  }
  engine.AdmitConnection(r.remoteAreaName, r.key, std::make_shared<StreamFrameConn>(stream),
                         kQuicRow);
}

}  // namespace

void newQuicConnect(Engine& engine, std::shared_ptr<platform::quic::Conn> conn) {
  Guarded([&] {
    // A peer that completes the QUIC handshake and opens no stream is not waited for longer
    // than a handshake may take.
    auto first = conn->AcceptStream(platform::quic::Clock::now() +
                                    std::chrono::duration_cast<platform::quic::Clock::duration>(
                                        engine.settings().handshakeTimeout));
    if (!first) return NoStream(first.error(), *conn);
    OnFirstStream(engine, conn, std::move(*first));
  });
}

void newQuicConnectOnLoop(Engine& engine, std::shared_ptr<platform::quic::Conn> conn,
                          std::shared_ptr<void> held) {
  const auto deadline =
      platform::quic::Clock::now() + std::chrono::duration_cast<platform::quic::Clock::duration>(
                                         engine.settings().handshakeTimeout);
  conn->AsyncAcceptStream(
      deadline, [&engine, conn, held = std::move(held)](
                    platform::error::Result<std::shared_ptr<platform::quic::Stream>> first) {
        if (!first) return Guarded([&] { NoStream(first.error(), *conn); });
        engine.pool().Submit([&engine, conn, held, s = std::move(*first)] {
          Guarded([&] { OnFirstStream(engine, conn, s); });
        });
      });
}

}  // namespace quellnet::engine::quic
