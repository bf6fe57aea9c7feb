#pragma once

// WebSocket over TCP, plain or over TLS: an HTTP server that hands every request to one handler,
// which may upgrade it, and the dial. Blocking calls for callers that run one task per
// connection, the socket work on a few threads of this layer; or, for connections on an event
// loop, asynchronous ones that run there. Nothing of the libraries shows here.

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
#include "platform/net/net.h"

namespace platform::net {
class Loop;
}

namespace platform::ws {

using Clock = std::chrono::steady_clock;

// The ends of a connection are platform::net's values (ErrEndOfStream, ErrClosed, ErrReset,
// ErrAborted, ErrTimeout); these are the WebSocket layer's own.
extern const platform::error::Error ErrCloseReceived;  // the peer's close message (wrapped)
extern const platform::error::Error ErrReadLimit;      // a message longer than the read limit
extern const platform::error::Error ErrOriginRefused;  // an upgrade from a foreign origin
extern const platform::error::Error ErrServerClosed;   // Serve after Close

enum class MessageType : uint8_t { Text = 1, Binary = 2 };

struct Options {
  // Dial: the TCP connect, the TLS handshake and the upgrade. Upgrade: the answer.
  Clock::duration handshakeTimeout = std::chrono::seconds(3);
  // The frame buffer of writes; a longer message goes out in several frames.
  size_t writeBufferSize = 4096;
  // The longest message a read takes; a longer one fails the read and ends the connection
  // before it is read whole. 0: none.
  uint64_t readLimit = 0;
  // Dial: the event loop the connection runs on (see Conn's Async calls); none: this layer's own
  // threads.
  std::shared_ptr<platform::net::Loop> loop = nullptr;
};

struct UpgradeOptions : Options {
  // A request with an Origin header is upgraded only when the origin is one of these (compared
  // without regard to ASCII case); one without is always upgraded.
  std::vector<std::string> origins;
};

// One upgraded connection. One reader and one writer may run at once on two threads; Close and
// SetDeadline may come from any thread.
class Conn {
 public:
  virtual ~Conn() = default;
  // The next whole data message; pings and pongs are answered and skipped. A close message from
  // the peer fails with an error wrapping ErrCloseReceived; its code is then CloseCode(). The
  // message is received in pieces that grow with what has arrived, so a length that a frame
  // announces reserves nothing that the peer does not send.
  virtual platform::error::Result<std::string> Read(MessageType* type = nullptr) = 0;
  // One whole message; writers from several threads take turns. A message not written whole by
  // the deadline fails with ErrTimeout and ends the connection, which is then out of step.
  virtual platform::error::Error Write(MessageType type, std::string_view payload,
                                       std::optional<Clock::time_point> deadline) = 0;
  platform::error::Error Write(MessageType type, std::string_view payload) {
    return Write(type, payload, std::nullopt);
  }
  // Sends a close message and waits for the peer's, then ends the connection.
  virtual platform::error::Error WriteClose(uint16_t code, std::string_view reason) = 0;
  // From the next read on.
  virtual void SetReadLimit(uint64_t n) = 0;
  // Reads and writes of the underlying connection fail with ErrTimeout once the deadline
  // passes, and the connection ends; nullopt clears it.
  virtual void SetDeadline(std::optional<Clock::time_point> at) = 0;
  // Ends the underlying connection without a close message; blocked calls fail with
  // ErrClosed. The error of closing the socket, if any; again, nothing.
  virtual platform::error::Error Close() = 0;
  // A connection made on an event loop runs these on the loop's thread, which also calls done;
  // one read and one write may be under way at once, besides the blocking calls of other
  // threads that do not overlap them. The next whole data message into out, as Read does.
  // A connection not on a loop fails both at once.
  virtual void AsyncRead(std::string& out, std::function<void(platform::error::Error)> done);
  // The messages whole and in order, each binary; the caller keeps them until done.
  virtual void AsyncWrite(std::span<const std::string_view> messages,
                          std::function<void(platform::error::Error)> done);
  // A plain connection on an event loop also writes without waiting, on the loop's thread:
  // WriteNow sends the message as one binary frame at once and says true, or says false having
  // sent nothing (off the loop's thread, a full socket, or once the peer has sent a control
  // message, whose answer the library writes on its own). When the socket takes part of the
  // frame, the rest goes out on the loop before any other write. Writers take turns with the
  // other writes, as those do with each other.
  virtual bool CanWriteNow() const { return false; }
  virtual platform::error::Result<bool> WriteNow(std::string_view message);
  // The loop the connection runs on, nullptr when on this layer's threads.
  virtual std::shared_ptr<platform::net::Loop> Loop() const { return nullptr; }
  // The code of the peer's close message, 0 before one came.
  virtual uint16_t CloseCode() const = 0;
  // "ip:port"
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

// Dials "ws://host:port[/path]" or "wss://host:port[/path]" and upgrades, with no extra headers
// and no subprotocol. wss checks the server's certificate against the default trust store
// (which honours SSL_CERT_FILE) and the host name or IP address.
platform::error::Result<std::unique_ptr<Conn>> Dial(std::string_view url, const Options& options);

// One HTTP request, inside the handler.
class Request {
 public:
  struct Impl;
  explicit Request(std::unique_ptr<Impl> impl);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string Method() const;
  std::string Target() const;
  // The header's value, "" when absent.
  std::string Header(std::string_view name) const;
  std::string RemoteAddr() const;
  // Upgrades to WebSocket. On failure the request has been answered with an HTTP error
  // (403 for a refused origin) and its connection closed.
  platform::error::Result<std::unique_ptr<Conn>> Upgrade(const UpgradeOptions& options);
  // The same without waiting, for a request of ServeAsync's: done runs on the connection's loop
  // with the connection or the error, after any HTTP error has been written. The request may go
  // before done runs.
  using UpgradeDone = std::function<void(platform::error::Result<std::unique_ptr<Conn>>)>;
  void AsyncUpgrade(const UpgradeOptions& options, UpgradeDone done);

 private:
  friend class Server;
  std::unique_ptr<Impl> impl_;
};

// Called once per request; a request it leaves alone is answered 200 with an empty body.
using Handler = std::function<void(Request&)>;
// ServeAsync's: called on the connection's loop, where it must not block; it may keep the
// request for AsyncUpgrade. A request that goes unanswered is answered 200 with an empty body.
using AsyncHandler = std::function<void(std::unique_ptr<Request>)>;
// Taken at accept and held until the connection's request has reached the handler or the
// connection has failed: the server's owner may wait for connections under way by it.
using Keep = std::function<std::shared_ptr<void>()>;
// Runs a function as a task of the caller's.
using Starter = std::function<void(std::function<void()>)>;
// Told of accept failures and failed TLS handshakes; the server goes on.
using ErrorSink = std::function<void(const platform::error::Error&)>;

struct ServerOptions {
  // Both set: TLS with these PEM files.
  std::string certFile, keyFile;
  // For the TLS handshake and the request head of a new connection.
  Clock::duration requestTimeout = std::chrono::seconds(3);
  // The event loop each accepted connection runs on; none: this layer's own threads.
  std::function<std::shared_ptr<platform::net::Loop>()> loop = nullptr;
};

class Server {
 public:
  struct Impl;
  // Listens on ip:port (an IPv4 literal, or empty for every address); port 0 picks a free one.
  // With TLS the key pair is loaded here, so that bad files fail before anything listens.
  static platform::error::Result<std::unique_ptr<Server>> Listen(std::string_view ip, uint16_t port,
                                                                 const ServerOptions& options);
  explicit Server(std::shared_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until Close, each connection's request answered in a task of start's; returns
  // ErrServerClosed then.
  platform::error::Error Serve(Handler handler, Starter start, ErrorSink onError = nullptr);
  // As Serve, but each connection's TLS handshake, request head and handler run on its loop
  // (ServerOptions::loop must be set), so that a connection holds no thread while it waits for
  // its peer.
  platform::error::Error ServeAsync(AsyncHandler handler, Keep keep, ErrorSink onError = nullptr);
  // Stops listening and ends the connections whose request has not been handled yet; upgraded
  // connections stay.
  void Close();
  uint16_t Port() const;
  std::string Addr() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::ws
