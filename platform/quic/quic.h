#pragma once

// QUIC version 1 over UDP on IPv4, with TLS 1.3: blocking calls for callers that run one task per
// connection, like platform/net's TCP, and for a connection made on an event loop, calls that
// run on that loop instead. Each connection carries bidirectional streams with flow control; the
// peer's certificate is never verified (callers authenticate peers themselves and can bind that
// to the channel through the TLS exporter). Nothing of the QUIC or TLS libraries shows here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::net {
class Loop;
}

namespace platform::quic {

using Clock = std::chrono::steady_clock;

// The ends that callers tell apart, as values (possibly wrapped).
extern const platform::error::Error ErrEndOfStream;       // "EOF": ended before the first byte
extern const platform::error::Error ErrUnexpectedEnd;     // "unexpected EOF": ended part-way
extern const platform::error::Error ErrClosed;            // "use of closed network connection"
extern const platform::error::Error ErrTimeout;           // "i/o timeout": a deadline passed
extern const platform::error::Error ErrIdleTimeout;       // nothing heard for the idle time
extern const platform::error::Error ErrHandshakeTimeout;  // the dial's deadline passed
extern const platform::error::Error ErrPeerClosed;        // the peer closed the connection
extern const platform::error::Error ErrStreamReset;       // the peer reset the stream

struct Config {
  // Application protocols, most preferred first; the handshake fails without a common one.
  std::vector<std::string> alpn;
  std::chrono::nanoseconds maxIdleTimeout = std::chrono::seconds(10);
  // A packet that keeps the connection alive after this long without one; 0 sends none.
  std::chrono::nanoseconds keepAlivePeriod{0};
  // The server's certificate chain and private key, PEM.
  std::string certPem, keyPem;
  // Receive windows: of one stream, and of the whole connection.
  uint64_t streamWindow = 1 << 20;
  uint64_t connWindow = 3 << 20;
  // The event loop that runs the socket and the connections' timers, shared with whatever else
  // runs there; without one, a thread of the dialled connection's or the listener's own.
  std::shared_ptr<platform::net::Loop> loop;
  // A listener's further loops, each with a socket of its own on the same port: the system
  // spreads the peers over them, each peer's datagrams keeping to one.
  std::vector<std::shared_ptr<platform::net::Loop>> moreLoops;
};

// How a connection ended.
struct CloseInfo {
  bool application = false;  // an application's code, else a transport's
  bool remote = false;       // the peer closed it
  uint64_t code = 0;
  std::string reason;
};

class Conn;

// One bidirectional stream. Reads and writes may run at once on two threads.
class Stream {
 public:
  struct Impl;
  explicit Stream(std::shared_ptr<Impl> impl);
  ~Stream();

  int64_t ID() const;
  // Fills buf whole.
  platform::error::Error ReadExact(std::span<uint8_t> buf);
  // At least one byte, as many as are there.
  platform::error::Result<size_t> ReadSome(std::span<uint8_t> buf);
  // Returns once every byte is handed to the connection, which keeps it until the peer has it.
  platform::error::Error WriteAll(std::string_view bytes);
  // As WriteAll, failing with ErrTimeout at the deadline or at the stream's, whichever comes
  // first; what was handed over by then stays with the connection.
  platform::error::Error WriteAll(std::string_view bytes, Clock::time_point deadline);
  // From any thread, without waiting: all of bytes when nothing written earlier still waits to be
  // handed to the connection, else none of them (0).
  platform::error::Result<size_t> WriteNow(std::string_view bytes);
  // As WriteNow, the connection keeping bytes itself, not a copy, until the peer has them.
  platform::error::Result<size_t> WriteNow(std::shared_ptr<const std::string> bytes);
  // Ends this direction of the stream for the peer.
  platform::error::Error CloseWrite();
  // Applies to reads and writes from their next wait on; nullopt clears it.
  void SetDeadline(std::optional<Clock::time_point> at);

  // On a connection made on a loop, from that loop's thread only, one call of each kind at a
  // time; done runs there, later. The stream's deadline does not apply to these.
  // Once there are bytes to read, the stream has ended or failed.
  void AsyncWaitReadable(std::function<void()> done);
  // What is there now, without waiting: 0 when nothing. Ends as ReadSome does.
  platform::error::Result<size_t> ReadNow(std::span<uint8_t> buf);
  // As ReadNow, all that is there, appended to into; into empty gets the very buffer the bytes
  // were received into (and the stream keeps into's room for what comes next), so that a reader
  // decodes them where they arrived. When nothing is there, into's bytes are lent to the stream,
  // which receives onto their end and gives them back before what it received with the next call
  // (into empty by then): what a reader gathers is gathered where it arrives. A stream read with
  // TakeNow is read with nothing else.
  platform::error::Result<size_t> TakeNow(std::string& into);
  // The pieces whole and in order, copied: done once every byte is handed to the connection,
  // as WriteAll returns.
  void AsyncWrite(std::span<const std::string_view> pieces,
                  std::function<void(platform::error::Error)> done);
  // As AsyncWrite, without a copy of each piece whose keep (by index) is set: the connection
  // holds that instead, which keeps the piece's bytes as they are until the peer has them.
  void AsyncWrite(std::span<const std::string_view> pieces,
                  std::span<const std::shared_ptr<const void>> keep,
                  std::function<void(platform::error::Error)> done);

 private:
  platform::error::Result<size_t> WriteNow(std::string_view bytes,
                                           std::shared_ptr<const void> keep);
  platform::error::Error WriteUntil(std::string_view bytes, std::optional<Clock::time_point> by);
  std::shared_ptr<Impl> impl_;
};

// One connection, closed with code 0 when the last handle goes.
class Conn {
 public:
  struct Impl;
  explicit Conn(std::shared_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A new stream; waits while the peer allows no more, until the connection ends. The peer
  // learns of it with its first byte.
  platform::error::Result<std::shared_ptr<Stream>> OpenStream();
  // The next stream the peer opened; ErrTimeout after the deadline.
  platform::error::Result<std::shared_ptr<Stream>> AcceptStream(
      std::optional<Clock::time_point> deadline = std::nullopt);
  // As AcceptStream, on a connection made on a loop: from that loop's thread, one at a time;
  // done runs there, later.
  void AsyncAcceptStream(
      Clock::time_point deadline,
      std::function<void(platform::error::Result<std::shared_ptr<Stream>>)> done);
  // Tells the peer the code and reason, and ends every stream's calls with ErrClosed.
  void CloseWithError(uint64_t code, std::string_view reason);
  // Set once the connection has ended.
  std::optional<CloseInfo> Closed() const;
  // Keying material of RFC 5705 from the connection's TLS session: the same at both ends of one
  // connection, and unknown to anyone who relays it.
  platform::error::Result<std::string> ExportKeyingMaterial(std::string_view label,
                                                            std::string_view context,
                                                            size_t length) const;
  std::string NegotiatedProtocol() const;
  // The peer's certificate (DER), empty when it showed none.
  std::string PeerCertificate() const;
  // "ip:port"
  std::string RemoteAddr() const;
  std::string LocalAddr() const;
  // The loop the connection was made on (its Config's), else null.
  const std::shared_ptr<platform::net::Loop>& Loop() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Dials ip:port (an IPv4 literal) from a socket of its own; gives up at the deadline.
platform::error::Result<std::shared_ptr<Conn>> Dial(std::string_view ip, uint16_t port,
                                                    const Config& config,
                                                    Clock::time_point deadline);

class Listener {
 public:
  struct Impl;
  // Listens on ip:port (an IPv4 literal); port 0 picks a free one.
  static platform::error::Result<std::unique_ptr<Listener>> Listen(std::string_view ip,
                                                                   uint16_t port,
                                                                   const Config& config);
  explicit Listener(std::shared_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next connection whose handshake completed; ErrClosed once the listener is closed,
  // ErrTimeout after the deadline.
  platform::error::Result<std::shared_ptr<Conn>> Accept(
      std::optional<Clock::time_point> deadline = std::nullopt);
  // Stops listening, ends every connection it accepted and frees the port.
  void Close();
  uint16_t Port() const;
  std::string Addr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A self-signed certificate and its key, PEM; the key is RSA in PKCS #1 form.
struct KeyPair {
  std::string certPem, keyPem;
};

struct CertificateRequest {
  unsigned rsaBits = 2048;
  std::string commonName;
  std::string organisation;
  int validDays = 365;
  uint8_t serial = 1;
  bool digitalSignature = true, nonRepudiation = false;
  bool clientAuth = false, serverAuth = false;
};

platform::error::Result<KeyPair> SelfSigned(const CertificateRequest& req);

}  // namespace platform::quic
