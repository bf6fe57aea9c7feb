/*
 * Runs the accepting side of the handshake: a 32-byte area name comes in, one answer byte goes
 * out, and the area's authenticator finishes the key exchange before the connection is admitted or
 * refused. AcceptOnLoop picks one of two routes. A stream with a loop does the area step there
 * without blocking and only then takes a pool thread; one without a loop runs the whole handshake
 * blocking. Both routes must keep the same bytes, errors and time-out.
 */
#include <boost/asio/steady_timer.hpp>

#include "platform/net/loop.h"
#include "platform/net/net.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/refused.h"
#include "quellnet/engine/tcp/tcp.h"

namespace quellnet::engine::tcp {

using platform::error::Error;
using platform::error::Is;

// Blocking form of the handshake. The area name is filled in only once the authenticator has run;
// on an earlier error it stays empty.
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
  // Two reads, so that a peer closing after exactly 4 bytes is told apart from one cut off inside
  // a piece. AreaStep::Read keeps the same distinction.
  if ((out.key.err = conn.ReadExact({p, 4}))) return out;
  if ((out.key.err = conn.ReadExact({p + 4, 28}))) return out;

  auto [auth, found] = engine.GetAuth(area);
  const char answer = static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different);
  // The answer goes out before the refusal, so a dialler from an unknown area learns why it is
  // dropped.
  if ((out.key.err = conn.WriteAll(std::string_view(&answer, 1)))) return out;
  if (!found) {
    out.key.err = Error_different_netid;
    return out;
  }
  out.key = auth->RecvKey(conn, name);
  out.remoteAreaName = std::move(area);
  return out;
}

namespace {

void Admit(Engine& engine, const std::shared_ptr<ByteStream>& conn, AcceptedKey r) {
  if (r.key.err) return RefuseAccepted(engine, *conn, r.key.err);
  engine.AdmitConnection(r.remoteAreaName, r.key, std::make_shared<StreamFrameConn>(conn), kTcpRow);
}

// The area-name step on the connection's loop, where a peer that sends nothing holds no thread;
// the authenticator, which blocks, then runs on the pool within what is left of the time-out.
class AreaStep : public std::enable_shared_from_this<AreaStep> {
 public:
  // The deadline is fixed here and not in Start, so time spent queued for the loop counts too.
  AreaStep(Engine& engine, std::shared_ptr<ByteStream> conn, LoopIo& io, std::shared_ptr<void> held)
      : engine_(engine),
        conn_(std::move(conn)),
        io_(io),
        held_(std::move(held)),
        deadline_(Clock::now() + engine.settings().handshakeTimeout),
        timer_(io.loop()->context()),
        area_(32, '\0') {}

  // On the loop.
  void Start() {
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      // Cancelling cannot recall a handler that is already queued with success, so done_ is
      // checked as well as the error code.
      if (!ec && !self->done_) self->Finish(platform::net::ErrTimeout);
    });
    Read();
  }

 private:
  void Read() {
    // A wait for input may still call back after the time-out has finished the step.
    if (done_) return;
    for (;;) {
      // Asks for no more than what is missing of the 32 bytes, so anything the peer sends beyond
      // them stays in the stream for the authenticator.
      auto n = io_.ReadNow({reinterpret_cast<uint8_t*>(area_.data()) + got_, area_.size() - got_});
      if (!n) {
        Error err = n.error();
        // An end after 31 bytes becomes ErrUnexpectedEnd, while one after 0 or 4 stays a plain end
        // of stream.
        if (Is(err, ErrEndOfStream) && got_ != 0 && got_ != 4) {
          // Read as two pieces, 4 bytes then 28: an end inside one is cut short.
          err = ErrUnexpectedEnd;
        }
        return Finish(err);
      }
      if (*n == 0) {
        io_.AsyncWaitReadable([self = shared_from_this()] { self->Read(); });
        return;
      }
      got_ += *n;
      if (got_ == area_.size()) break;
    }
    auto [auth, found] = engine_.GetAuth(area_);
    auth_ = auth;
    // Kept in a member because the write can outlast this call; the callback's self keeps it
    // alive.
    answer_ = static_cast<char>(found ? AreaNameResult_same : AreaNameResult_different);
    const std::string_view piece[] = {std::string_view(&answer_, 1)};
    io_.AsyncWrite(piece, [self = shared_from_this(), found](Error err) {
      if (self->done_) return;
      if (!err && !found) err = Error_different_netid;
      self->Finish(err);
    });
  }

  // A refusal is logged before the connection closes, here; the authenticator's part goes to
  // the pool.
  void Finish(const Error& err) {
    done_ = true;
    timer_.cancel();
    if (err) return RefuseAccepted(engine_, *conn_, err);
    auto self = shared_from_this();
    // The task owns the step and with it held_, so the engine's hold lasts until the authenticator
    // is done.
    engine_.pool().Submit([self] {
      Guarded([&] {
        AcceptedKey r;
        // The same point in time as for the area step: if that took 4 of 11 seconds, the
        // authenticator has 7 left.
        self->conn_->SetDeadline(self->deadline_);
        r.key = self->auth_->RecvKey(*self->conn_, self->engine_.name());
        // Cleared before admission, or the handshake's deadline would go on to cut the session.
        self->conn_->SetDeadline(std::nullopt);
        r.remoteAreaName = self->area_;
        Admit(self->engine_, self->conn_, std::move(r));
      });
    });
  }

  Engine& engine_;
  const std::shared_ptr<ByteStream> conn_;
  LoopIo& io_;
  const std::shared_ptr<void> held_;  // the engine waits for the handshake
  const Clock::time_point deadline_;
  boost::asio::steady_timer timer_;
  std::string area_;
  size_t got_ = 0;
  char answer_ = 0;
  std::shared_ptr<Auth> auth_;
  bool done_ = false;
};

}  // namespace

void newConnect(Engine& engine, std::shared_ptr<ByteStream> conn) {
  Guarded([&] {
    AcceptedKey r = RecvKey(engine, *conn, engine.name());
    Admit(engine, conn, std::move(r));
  });
}

void AcceptOnLoop(Engine& engine, std::shared_ptr<ByteStream> conn) {
  LoopIo* io = conn->Loop();
  if (!io) {
    // The hold is taken now, not when a pool thread picks the task up, so the engine already
    // counts a queued handshake.
    engine.pool().Submit(
        [&engine, conn, held = engine.tasks().Hold()] { newConnect(engine, conn); });
    return;
  }
  auto step = std::make_shared<AreaStep>(engine, conn, *io, engine.tasks().Hold());
  io->loop()->Post([step] { step->Start(); });
}

}  // namespace quellnet::engine::tcp
