#pragma once

// Transport-neutral handles of a connection, as the transports hand them to the engine and to
// the area authenticators, and the conditions they report.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::net {
class Loop;
}

namespace quellnet::engine {

using Clock = std::chrono::steady_clock;

// Transports report these conditions as these values (possibly wrapped), so that sessions tell a
// normal end from a fault by identity rather than by a platform's wording.
extern const platform::error::Error ErrEndOfStream;    // "EOF": the peer ended before a byte
extern const platform::error::Error ErrUnexpectedEnd;  // "unexpected EOF": ended part-way
extern const platform::error::Error ErrClosedHere;     // "use of closed network connection"
extern const platform::error::Error ErrResetByPeer;    // "connection reset by peer"
extern const platform::error::Error ErrAbortedHere;    // "connection aborted locally"

// A connection that runs on an event loop: what a session there needs of it. Each call starts on
// the loop's thread, one of each kind at a time, and calls done there; errors are the values
// above.
class LoopIo {
 public:
  virtual ~LoopIo() = default;
  virtual const std::shared_ptr<platform::net::Loop>& loop() const = 0;
  // Once there are bytes to read, the stream has ended or failed.
  virtual void AsyncWaitReadable(std::function<void()> done) = 0;
  // What is there now without waiting: 0 when nothing.
  virtual platform::error::Result<size_t> ReadNow(std::span<uint8_t> buf) = 0;
  // A stream that keeps what it received in a buffer of its own hands that buffer over instead
  // of copying it out (TakesWhole): all that is there now, appended to into, or as into itself
  // when into is empty. 0 when nothing, and ends as ReadNow does; then a non-empty into is held
  // by the stream, which receives onto it and gives it back with the next call (into empty).
  virtual bool TakesWhole() const { return false; }
  virtual platform::error::Result<size_t> TakeNow(std::string& into) {
    (void)into;
    return platform::error::Fail("not a stream that hands its buffer over");
  }
  // A connection of whole messages (WebSocket) reads each frame as one message with
  // AsyncReadMessage, not with the two calls above, and writes each piece as one message.
  virtual bool Messages() const { return false; }
  // The next message into `into`, which grows with what arrives; done runs on the loop.
  virtual void AsyncReadMessage(std::string& into,
                                std::function<void(platform::error::Error)> done) {
    (void)into;
    done(platform::error::Error::New("not a connection of messages"));
  }
  // The pieces whole and in order; the caller keeps them until done.
  virtual void AsyncWrite(std::span<const std::string_view> pieces,
                          std::function<void(platform::error::Error)> done) = 0;
  // As AsyncWrite, with each piece's owner where it has one (by index), which keeps the piece's
  // bytes as they are: a connection that keeps what it wrote past done holds that, not a copy.
  virtual void AsyncWriteKept(std::span<const std::string_view> pieces,
                              std::span<const std::shared_ptr<const void>> keep,
                              std::function<void(platform::error::Error)> done) {
    (void)keep;
    AsyncWrite(pieces, std::move(done));
  }
};

// A reliable byte stream: a TCP connection or a QUIC stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills buf whole: ErrEndOfStream when the stream ends before the first byte, ErrUnexpectedEnd
  // when it ends inside buf.
  virtual platform::error::Error ReadExact(std::span<uint8_t> buf) = 0;
  // Writes bytes whole.
  virtual platform::error::Error WriteAll(std::string_view bytes) = 0;
  // Writes bytes whole by the deadline (or the stream's own, whichever comes first); after a
  // miss the stream is out of step. A stream whose writes never wait on its peer needs none.
  virtual platform::error::Error WriteAllUntil(std::string_view bytes, Clock::time_point) {
    return WriteAll(bytes);
  }
  // Streams that can write without waiting: WriteNow then takes what fits at once (possibly
  // nothing) and returns the count, so a sender can skip handing its frame to a writer task.
  virtual bool CanWriteNow() const { return false; }
  virtual platform::error::Result<size_t> WriteNow(std::string_view) { return size_t{0}; }
  // As WriteNow for a frame that stays as it is: a stream that keeps what it wrote holds the
  // frame, not a copy.
  virtual platform::error::Result<size_t> WriteFrameNow(std::shared_ptr<const std::string> frame) {
    return WriteNow(*frame);
  }
  // Reads and writes fail after the deadline; nullopt clears it.
  virtual void SetDeadline(std::optional<Clock::time_point> at) = 0;
  // Wakes blocked reads and writes, which then fail with ErrClosedHere.
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  // A stream that can also run on an event loop; nullptr for one that cannot.
  virtual LoopIo* Loop() { return nullptr; }
  // What the stream has read ahead and not handed out, taken away: the first bytes for a reader
  // on the loop.
  virtual std::string TakeReadAhead() { return {}; }
};

// A connection that carries whole messages: WebSocket.
class MessageConn {
 public:
  virtual ~MessageConn() = default;
  virtual platform::error::Result<std::string> ReadMessage() = 0;
  virtual platform::error::Error WriteMessage(std::string_view payload) = 0;
  // The message whole by the deadline; after a miss the connection ends.
  virtual platform::error::Error WriteMessageUntil(std::string_view payload, Clock::time_point) {
    return WriteMessage(payload);
  }
  virtual void SetDeadline(std::optional<Clock::time_point> at) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
};

// A QUIC connection, the carrier of the stream its session reads and writes.
class QuicConn {
 public:
  virtual ~QuicConn() = default;
  virtual void CloseWithError(uint64_t code, std::string_view reason) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Keying material of RFC 5705 from the connection's TLS session. QUIC authenticates no peer
  // here (every listener shows a fresh self-signed certificate, and none is checked), so an
  // authenticator's exchange could be relayed by a man in the middle: an authenticator that
  // binds its proof to this value, which both ends share and a relay cannot learn, binds it to
  // the channel.
  virtual platform::error::Result<std::string> ExportKeyingMaterial(std::string_view label,
                                                                    std::string_view context,
                                                                    size_t length) const = 0;
};

}  // namespace quellnet::engine
