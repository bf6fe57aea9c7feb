#pragma once

// TCP over IPv4 with deadlines: blocking calls for callers that run one task per connection.
// Nothing of the socket library shows here, so that including this header costs little.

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

using Clock = std::chrono::steady_clock;

class Loop;  // loop.h

// The ends that callers tell apart, as values (possibly wrapped).
extern const platform::error::Error ErrEndOfStream;    // "EOF": ended before the first byte
extern const platform::error::Error ErrUnexpectedEnd;  // "unexpected EOF": ended part-way
extern const platform::error::Error ErrClosed;         // "use of closed network connection"
extern const platform::error::Error ErrReset;          // "connection reset by peer"
extern const platform::error::Error ErrAborted;        // "connection aborted"
extern const platform::error::Error ErrTimeout;        // "i/o timeout": a deadline passed

// One connection. Reads and writes may run at once on two threads; Close may come from any.
class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Fills buf whole.
  platform::error::Error ReadExact(std::span<uint8_t> buf);
  // At least one byte, as many as are there.
  platform::error::Result<size_t> ReadSome(std::span<uint8_t> buf);
  platform::error::Error WriteAll(std::string_view bytes);
  // As WriteAll, failing with ErrTimeout at the deadline or at the connection's, whichever comes
  // first; what was taken by then stays written.
  platform::error::Error WriteAll(std::string_view bytes, Clock::time_point deadline);
  // What one write takes now without waiting: possibly fewer bytes than given, 0 when the
  // socket has no room.
  platform::error::Result<size_t> WriteNow(std::string_view bytes);
  // Applies to reads and writes from their next wait on; nullopt clears it.
  void SetDeadline(std::optional<Clock::time_point> at);
  // Wakes blocked calls, which then fail with ErrClosed, and ends the stream for the peer.
  void Close();
  // Ends the stream for the peer and keeps reading open.
  void CloseWrite();
  // "ip:port"
  std::string RemoteAddr() const;
  std::string LocalAddr() const;

  // A connection made on a loop (Dial's or Listener's with one) also runs on it: these start
  // there, one of each kind at a time, and call done on the loop's thread. Blocking calls do not
  // overlap them.
  const std::shared_ptr<Loop>& loop() const;
  // Once the connection has bytes to read, has ended or has failed (ReadNow then tells which).
  void AsyncWaitReadable(std::function<void()> done);
  // What a read takes now without waiting: 0 when nothing is there.
  platform::error::Result<size_t> ReadNow(std::span<uint8_t> buf);
  // The pieces whole and in order, gathered into as few system calls as the socket allows; the
  // caller keeps them until done.
  void AsyncWrite(std::span<const std::string_view> pieces,
                  std::function<void(platform::error::Error)> done);

 private:
  platform::error::Error WriteUntil(std::string_view bytes, int64_t deadlineNs);
  std::unique_ptr<Impl> impl_;
};

// Dials ip:port (an IPv4 literal), giving up after timeout; the connection is made on loop when
// one is given.
platform::error::Result<std::unique_ptr<Conn>> Dial(std::string_view ip, uint16_t port,
                                                    Clock::duration timeout,
                                                    std::shared_ptr<Loop> loop = nullptr);

class Listener {
 public:
  struct Impl;
  // Listens on ip:port (an IPv4 literal, or empty for every address); port 0 picks a free one.
  // A listener made on a loop can also accept on it.
  static platform::error::Result<std::unique_ptr<Listener>> Listen(
      std::string_view ip, uint16_t port, std::shared_ptr<Loop> loop = nullptr);
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection; ErrClosed once the listener is closed, ErrTimeout after the deadline.
  platform::error::Result<std::unique_ptr<Conn>> Accept(
      std::optional<Clock::time_point> deadline = std::nullopt);
  // On a listener made on a loop: the next connection, made on into, handed to done on the
  // listener's loop; one at a time. The listener must live until done has run.
  void AsyncAccept(std::shared_ptr<Loop> into,
                   std::function<void(platform::error::Result<std::unique_ptr<Conn>>)> done);
  // Stops listening and wakes blocked Accepts.
  void Close();
  uint16_t Port() const;
  std::string Addr() const;
  // The loop it was made on, if any.
  const std::shared_ptr<Loop>& loop() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port".
platform::error::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

}  // namespace platform::net
