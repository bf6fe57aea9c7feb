#include "quellnet/engine/quic/stream.h"

namespace quellnet::engine::quic {

using platform::error::Error;
using platform::error::Is;
namespace pq = platform::quic;

namespace {

Error StreamError(const Error& err) {
  if (!err) return err;
  if (Is(err, pq::ErrEndOfStream)) return ErrEndOfStream;
  if (Is(err, pq::ErrUnexpectedEnd)) return ErrUnexpectedEnd;
  if (Is(err, pq::ErrClosed)) return ErrClosedHere;
  // A peer's close, an idle time-out, a reset stream keep their own texts.
  return err;
}

platform::error::Result<size_t> Counted(platform::error::Result<size_t> n) {
  if (!n) return platform::error::Fail(StreamError(n.error()));
  return n;
}

}  // namespace

Error QuicStream::ReadExact(std::span<uint8_t> buf) { return StreamError(s_->ReadExact(buf)); }

Error QuicStream::WriteAll(std::string_view bytes) { return StreamError(s_->WriteAll(bytes)); }

Error QuicStream::WriteAllUntil(std::string_view bytes, Clock::time_point deadline) {
  return StreamError(
      s_->WriteAll(bytes, std::chrono::time_point_cast<pq::Clock::duration>(deadline)));
}

platform::error::Result<size_t> QuicStream::WriteNow(std::string_view bytes) {
  return Counted(s_->WriteNow(bytes));
}

platform::error::Result<size_t> QuicStream::WriteFrameNow(
    std::shared_ptr<const std::string> frame) {
  return Counted(s_->WriteNow(std::move(frame)));
}

platform::error::Result<size_t> QuicStream::ReadNow(std::span<uint8_t> buf) {
  return Counted(s_->ReadNow(buf));
}

platform::error::Result<size_t> QuicStream::TakeNow(std::string& into) {
  return Counted(s_->TakeNow(into));
}

void QuicStream::AsyncWrite(std::span<const std::string_view> pieces,
                            std::function<void(Error)> done) {
  s_->AsyncWrite(pieces, [done = std::move(done)](Error err) { done(StreamError(err)); });
}

void QuicStream::AsyncWriteKept(std::span<const std::string_view> pieces,
                                std::span<const std::shared_ptr<const void>> keep,
                                std::function<void(Error)> done) {
  s_->AsyncWrite(pieces, keep, [done = std::move(done)](Error err) { done(StreamError(err)); });
}

void QuicStream::SetDeadline(std::optional<Clock::time_point> at) {
  if (!at) return s_->SetDeadline(std::nullopt);
  s_->SetDeadline(std::chrono::time_point_cast<pq::Clock::duration>(*at));
}

}  // namespace quellnet::engine::quic
