#include "quellnet/engine/tcp/stream.h"

namespace quellnet::engine::tcp {

using platform::error::Error;
using platform::error::Is;
namespace net = platform::net;

namespace {

Error Engine(const Error& err) {
  if (!err) return err;
  if (Is(err, net::ErrEndOfStream)) return ErrEndOfStream;
  if (Is(err, net::ErrUnexpectedEnd)) return ErrUnexpectedEnd;
  if (Is(err, net::ErrClosed)) return ErrClosedHere;
  if (Is(err, net::ErrReset)) return ErrResetByPeer;
  if (Is(err, net::ErrAborted)) return ErrAbortedHere;
  return err;
}

}  // namespace

Error TcpStream::ReadExact(std::span<uint8_t> buf) { return Engine(conn_->ReadExact(buf)); }

Error TcpStream::WriteAll(std::string_view bytes) { return Engine(conn_->WriteAll(bytes)); }

void TcpStream::SetDeadline(std::optional<Clock::time_point> at) {
  if (!at) return conn_->SetDeadline(std::nullopt);
  // The engine's clock and the socket layer's are the same steady clock.
  conn_->SetDeadline(std::chrono::time_point_cast<net::Clock::duration>(*at));
}

}  // namespace quellnet::engine::tcp
