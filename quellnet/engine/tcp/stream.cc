#include "quellnet/engine/tcp/stream.h"

#include <algorithm>
#include <cstring>

namespace quellnet::engine::tcp {

using platform::error::Error;
using platform::error::Is;
namespace net = platform::net;

namespace {

Error StreamError(const Error& err) {
  if (!err) return err;
  if (Is(err, net::ErrEndOfStream)) return ErrEndOfStream;
  if (Is(err, net::ErrUnexpectedEnd)) return ErrUnexpectedEnd;
  if (Is(err, net::ErrClosed)) return ErrClosedHere;
  if (Is(err, net::ErrReset)) return ErrResetByPeer;
  if (Is(err, net::ErrAborted)) return ErrAbortedHere;
  return err;
}

}  // namespace

Error TcpStream::ReadExact(std::span<uint8_t> buf) {
  size_t got = 0;
  for (;;) {
    const size_t take = std::min(end_ - begin_, buf.size() - got);
    if (take > 0) {
      std::memcpy(buf.data() + got, buf_.get() + begin_, take);
      begin_ += take;
      got += take;
    }
    if (got == buf.size()) return {};
    // Whatever else is wanted, the buffer is empty now.
    Error err;
    if (buf.size() - got >= kBufferSize) {
      // A large body goes straight into its place.
      err = conn_->ReadExact(buf.subspan(got));
      if (!err) return {};
    } else {
      if (!buf_) buf_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
      auto n = conn_->ReadSome(std::span<uint8_t>(buf_.get(), kBufferSize));
      if (n) {
        begin_ = 0;
        end_ = *n;
        continue;
      }
      err = n.error();
    }
    // The stream ended inside what this call was to fill.
    if (got > 0 && Is(err, net::ErrEndOfStream)) return ErrUnexpectedEnd;
    return StreamError(err);
  }
}

Error TcpStream::WriteAll(std::string_view bytes) { return StreamError(conn_->WriteAll(bytes)); }

Error TcpStream::WriteAllUntil(std::string_view bytes, Clock::time_point deadline) {
  // The engine's clock and the socket layer's are the same steady clock.
  return StreamError(
      conn_->WriteAll(bytes, std::chrono::time_point_cast<net::Clock::duration>(deadline)));
}

platform::error::Result<size_t> TcpStream::WriteNow(std::string_view bytes) {
  auto n = conn_->WriteNow(bytes);
  if (!n) return platform::error::Fail(StreamError(n.error()));
  return *n;
}

std::string TcpStream::TakeReadAhead() {
  if (!buf_) return {};
  std::string out(reinterpret_cast<const char*>(buf_.get()) + begin_, end_ - begin_);
  // An idle session keeps no buffer of its own: the loop reads into one it shares.
  buf_.reset();
  begin_ = end_ = 0;
  return out;
}

platform::error::Result<size_t> TcpStream::ReadNow(std::span<uint8_t> buf) {
  auto n = conn_->ReadNow(buf);
  if (!n) return platform::error::Fail(StreamError(n.error()));
  return *n;
}

void TcpStream::AsyncWrite(std::span<const std::string_view> pieces,
                           std::function<void(Error)> done) {
  conn_->AsyncWrite(pieces, [done = std::move(done)](Error err) { done(StreamError(err)); });
}

void TcpStream::SetDeadline(std::optional<Clock::time_point> at) {
  if (!at) return conn_->SetDeadline(std::nullopt);
  // The engine's clock and the socket layer's are the same steady clock.
  conn_->SetDeadline(std::chrono::time_point_cast<net::Clock::duration>(*at));
}

}  // namespace quellnet::engine::tcp
