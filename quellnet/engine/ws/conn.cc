/*
 * Fits a platform WebSocket connection to the engine's message and frame interfaces. WsMessageConn
 * passes reads, writes and deadlines down, and errors come back up through ToEngine, so that the
 * session code can match the engine's own errors. WsFrameConn sits on top, turns one message into
 * one packet and offers loop I/O when the connection has a loop. The two rows hold the choices in
 * which dialled and accepted sessions differ.
 */
#include "quellnet/engine/link_session.h"
#include "quellnet/engine/ws/frame_conn.h"
#include "quellnet/engine/ws/ws.h"
#include "quellnet/engine/ws/ws_loop.h"

namespace quellnet::engine::ws {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Is;
using platform::error::Result;
namespace net = platform::net;

// The causes ToEngine puts under a received close message: code 1001 picks the second, another
// code such as 1000 the first.
const Error ErrPeerClosed = Error::New("websocket: close");
const Error ErrPeerGoingAway = Error::New("websocket: close 1001");

namespace {

// The peer's close message ends an accepted session quietly, unless the peer is going away.
bool PeerClosed(const Error& err) { return Is(err, ErrPeerClosed); }

Error ToEngine(const Error& err, const platform::ws::Conn& c) {
  if (!err) return err;
  if (Is(err, net::ErrEndOfStream)) return ErrEndOfStream;
  if (Is(err, net::ErrUnexpectedEnd)) return ErrUnexpectedEnd;
  if (Is(err, net::ErrClosed)) return ErrClosedHere;
  if (Is(err, net::ErrReset)) return ErrResetByPeer;
  if (Is(err, net::ErrAborted)) return ErrAbortedHere;
  // The text stays that of the platform's error, while the cause lets Is tell the two kinds of
  // close apart. The code is read from the connection, which is why c is passed in.
  if (Is(err, platform::ws::ErrCloseReceived)) {
    return Error::WithCause(err.Text(), c.CloseCode() == 1001 ? ErrPeerGoingAway : ErrPeerClosed);
  }
  return err;
}

}  // namespace

// With dropLateFrames off, a frame whose Send has timed out is still written. The texts are format
// strings, so the number, type and order of their placeholders must stay as they are.
const TransportRow kWsClientRow = {
    .connType = CONN_TYPE_WS,
    .dropLateFrames = false,
    .logEveryWorkerFailure = true,
    .logEveryHeartbeatFailure = true,
    .clientUnregistered = "client The message is not registered, message number:%d",
    .serverUnregistered = "server The message is not registered, message number: %d",
    .blockedError = "connecting address is blocked ",
    .duplicateError = "node has been connect : %s  machineID: %s",
    .modeError = "can not find AddClientConn mode",
};

// Without keepAlive, an accepted peer that falls silent keeps its session. PeerClosed makes a
// close with code 1000 a quiet end, but not one with 1001.
const TransportRow kWsServerRow = {
    .connType = CONN_TYPE_WS,
    .dropLateFrames = false,
    .logEveryWorkerFailure = false,
    .logEveryHeartbeatFailure = true,
    .clientUnregistered = "client The message is not registered, message number:%d",
    .serverUnregistered = "server The message is not registered, message number: %d",
    .keepAlive = false,
    .heartbeatReplyFailure = "recv writeMessage error:%s",
    .quietReadEnd = PeerClosed,
};

Result<std::string> WsMessageConn::ReadMessage() {
  auto m = conn_->Read();
  if (!m) return Fail(ToEngine(m.error(), *conn_));
  return m;
}

Error WsMessageConn::WriteMessage(std::string_view payload) {
  return ToEngine(conn_->Write(platform::ws::MessageType::Binary, payload), *conn_);
}

Error WsMessageConn::WriteMessageUntil(std::string_view payload, Clock::time_point deadline) {
  return ToEngine(
      conn_->Write(platform::ws::MessageType::Binary, payload,
                   std::chrono::time_point_cast<platform::ws::Clock::duration>(deadline)),
      *conn_);
}

void WsMessageConn::AsyncRead(std::string& out, std::function<void(Error)> done) {
  // The callback holds a bare pointer, needed for the close code, and owns nothing: the platform
  // connection must still exist when it runs.
  conn_->AsyncRead(
      out, [c = conn_.get(), done = std::move(done)](Error err) { done(ToEngine(err, *c)); });
}

void WsMessageConn::AsyncWrite(std::span<const std::string_view> messages,
                               std::function<void(Error)> done) {
  conn_->AsyncWrite(
      messages, [c = conn_.get(), done = std::move(done)](Error err) { done(ToEngine(err, *c)); });
}

Result<size_t> WsMessageConn::WriteNow(std::string_view message) {
  auto written = conn_->WriteNow(message);
  if (!written) return Fail(ToEngine(written.error(), *conn_));
  // Reports the whole size or 0, with no partial count: a 10-byte message gives 10 or 0, and on 0
  // the sender queues its frame for the loop.
  return *written ? message.size() : 0;
}

void WsMessageConn::SetDeadline(std::optional<Clock::time_point> at) {
  if (!at) return conn_->SetDeadline(std::nullopt);
  // The cast changes the tick and not the clock; a fraction finer than the platform's tick is cut
  // off.
  conn_->SetDeadline(std::chrono::time_point_cast<platform::ws::Clock::duration>(*at));
}

WsFrameConn::WsFrameConn(std::shared_ptr<WsMessageConn> c, Side side)
    : conn_(std::move(c)), side_(side) {
  // Without a loop loopIo_ stays null, and so does what Loop() returns. conn_ is declared before
  // loopIo_, so it is built first and released last.
  if (auto loop = conn_->Loop()) loopIo_ = std::make_unique<WsLoopIo>(*conn_, std::move(loop));
}

WsFrameConn::~WsFrameConn() = default;

LoopIo* WsFrameConn::Loop() { return loopIo_.get(); }

Result<Packet> WsFrameConn::ReadFrame() {
  auto m = conn_->ReadMessage();
  if (!m) return Fail(m.error());
  return RecvWsPackageTaking(std::move(*m));
}

void WsFrameConn::Close() {
  Error err = conn_->CloseConn();
  if (!err) return;
  if (LeveledLogger* l = Log()) {
    // The same failure is a warning on a dialled session and an error on an accepted one.
    if (side_ == Side::Outgoing) {
      l->Warn("close websocket err:%s", err.Text());
    } else {
      l->Error("ws conn close err:%s", err.Text());
    }
  }
}

}  // namespace quellnet::engine::ws
