#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/refused.h"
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

void Admit(Engine& engine, const std::shared_ptr<WsMessageConn>& conn, AcceptedKey r) {
  if (r.key.err) return RefuseAccepted(engine, *conn, r.key.err);
  engine.AdmitConnection(r.remoteAreaName, r.key,
                         std::make_shared<WsFrameConn>(conn, Side::Accepted), kWsServerRow);
}

// RecvWsKey's area-name step on the connection's loop, where a peer that sends nothing holds
// no thread; the authenticator, which blocks, then runs on the pool within what is left of the
// time-out.
class AreaStep : public std::enable_shared_from_this<AreaStep> {
 public:
  AreaStep(Engine& engine, std::shared_ptr<WsMessageConn> conn, std::shared_ptr<void> held)
      : engine_(engine),
        conn_(std::move(conn)),
        held_(std::move(held)),
        deadline_(Clock::now() + engine.settings().handshakeTimeout) {}

  // On the loop, as every step but the authenticator's; each ends the step when it throws.
  void Start() {
    conn_->SetDeadline(deadline_);
    conn_->AsyncRead(area_,
                     [self = shared_from_this()](Error err) { Guarded([&] { self->Read(err); }); });
  }

 private:
  void Read(const Error& err) {
    if (err) return RefuseAccepted(engine_, *conn_, err);
    // The area name was held to a short message; the authenticator's may be longer.
    conn_->SetReadLimit(kHandshakeLimit);
    auto [auth, found] = engine_.GetAuth(area_);
    auth_ = std::move(auth);
    answer_ = static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different);
    piece_ = std::string_view(&answer_, 1);
    conn_->AsyncWrite({&piece_, 1}, [self = shared_from_this(), found](Error err) {
      Guarded([&] {
        if (!err && !found) err = Error_different_netid;
        if (err) return RefuseAccepted(self->engine_, *self->conn_, err);
        self->engine_.pool().Submit([self] { Guarded([&] { self->Authenticate(); }); });
      });
    });
  }

  // On the pool, within the deadline that still holds.
  void Authenticate() {
    AcceptedKey r;
    r.key = auth_->RecvWsKey(*conn_, engine_.name());
    conn_->SetDeadline(std::nullopt);
    r.remoteAreaName = std::move(area_);
    // A proven peer's messages are frames.
    if (!r.key.err) conn_->SetReadLimit(kFrameLimit);
    Admit(engine_, conn_, std::move(r));
  }

  Engine& engine_;
  const std::shared_ptr<WsMessageConn> conn_;
  const std::shared_ptr<void> held_;  // the engine waits for the handshake
  const Clock::time_point deadline_;
  std::string area_;
  char answer_ = 0;
  std::string_view piece_;
  std::shared_ptr<Auth> auth_;
};

}  // namespace

void newWsConnect(Engine& engine, std::shared_ptr<WsMessageConn> conn) {
  Guarded([&] { Admit(engine, conn, RecvWsKey(engine, *conn, engine.name())); });
}

void newWssConnect(Engine& engine, std::shared_ptr<WsMessageConn> conn) {
  newWsConnect(engine, std::move(conn));
}

void AcceptOnLoop(Engine& engine, std::shared_ptr<WsMessageConn> conn, std::shared_ptr<void> held) {
  Guarded([&] { std::make_shared<AreaStep>(engine, std::move(conn), std::move(held))->Start(); });
}

}  // namespace quellnet::engine::ws
