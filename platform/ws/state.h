#pragma once

// Inside the WebSocket layer: the threads that run the sockets, the wait for one asynchronous
// operation, and a connection's state over either transport (TCP, TLS over TCP).

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>

#include "platform/net/loop.h"
#include "platform/ws/ws.h"

namespace platform::ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Runs on threads of its own, for the whole process.
asio::io_context& Context();

// A new strand of the context: every operation of one connection runs on its own.
inline asio::any_io_executor NewStrand() { return asio::make_strand(Context()); }

// A connection's executor: its loop's, which runs on one thread, else a new strand.
inline asio::any_io_executor ExecutorFor(const std::shared_ptr<net::Loop>& loop) {
  if (loop) return loop->context().get_executor();
  return NewStrand();
}

template <class R>
class Waiter {
 public:
  void Set(R v) {
    {
      std::lock_guard l(mu_);
      value_.emplace(std::move(v));
    }
    cv_.notify_all();
  }
  R Get() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return value_.has_value(); });
    return std::move(*value_);
  }
  // The value, or nothing once the deadline has passed without one.
  std::optional<R> GetUntil(Clock::time_point deadline) {
    std::unique_lock l(mu_);
    if (!cv_.wait_until(l, deadline, [&] { return value_.has_value(); })) return std::nullopt;
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<R> value_;
};

// Starts one operation on ex and waits for its result: init gets a function to call with it.
// Never called on the context's own threads.
template <class R, class Init>
R Await(const asio::any_io_executor& ex, Init init) {
  auto w = std::make_shared<Waiter<R>>();
  asio::post(ex,
             [w, init = std::move(init)]() mutable { init([w](R r) { w->Set(std::move(r)); }); });
  return w->Get();
}

// The lower-case text of a library error, or one of platform::net's values.
platform::error::Error FromCode(const error_code& ec);

std::string Text(const tcp::endpoint& ep);

// Frames written past the library (Conn::WriteNow). The head of one final binary frame of n
// bytes into out (room for 14), masked by key when there is one; its length.
size_t FrameHead(uint64_t n, const uint8_t* key, uint8_t* out);
// A fresh masking key for a frame of the dialling side.
void MaskKey(uint8_t key[4]);
// What the socket takes of head and body at once: the count, 0 when it is full.
std::expected<size_t, error_code> SendNow(int fd, std::string_view head, std::string_view body);

// A connection from the TCP connect (or accept) on: the HTTP exchange, then the WebSocket.
class StateBase {
 public:
  virtual ~StateBase() = default;
  virtual platform::error::Result<std::string> Read(MessageType* type) = 0;
  virtual platform::error::Error Write(MessageType type, std::string_view payload,
                                       std::optional<Clock::time_point> deadline) = 0;
  virtual platform::error::Error WriteClose(uint16_t code, std::string_view reason) = 0;
  virtual void SetReadLimit(uint64_t n) = 0;
  virtual void SetDeadline(std::optional<Clock::time_point> at) = 0;
  virtual platform::error::Error Close() = 0;
  virtual uint16_t CloseCode() const = 0;
  virtual void AsyncRead(std::string& out, std::function<void(platform::error::Error)> done) = 0;
  virtual void AsyncWrite(std::span<const std::string_view> messages,
                          std::function<void(platform::error::Error)> done) = 0;
  virtual bool CanWriteNow() const = 0;
  virtual platform::error::Result<bool> WriteNow(std::string_view message) = 0;
  std::string remote, local;
  // The dialling side, whose frames are masked.
  bool masks = false;
  // The loop the connection runs on, if any; it goes after the connection (a base's members
  // outlive the derived one's).
  std::shared_ptr<net::Loop> loop;

  // Work that would wait on the connection's own thread, or on a loop that no longer runs, runs
  // in the caller instead.
  bool RunsHere() { return loop && (loop->InThisThread() || loop->Ended()); }
};

// Takes out the User-Agent and Server fields that the library adds to the upgrade.
struct NoExtraFields {
  void operator()(websocket::request_type& req) const { req.erase(http::field::user_agent); }
  void operator()(websocket::response_type& res) const { res.erase(http::field::server); }
};

template <class Next>
class State final : public StateBase, public std::enable_shared_from_this<State<Next>> {
 public:
  template <class... A>
  State(std::shared_ptr<ssl::context> tls, A&&... a)
      : tls_(std::move(tls)), ws(std::forward<A>(a)...), timer_(ws.get_executor()) {
    ws.auto_fragment(true);
    ws.read_message_max(std::numeric_limits<size_t>::max());
    ws.set_option(websocket::stream_base::decorator(NoExtraFields{}));
    // The library answers a ping or a close itself, with a write that frames written past it
    // could cut into: from then on every write goes through it. An answer now would land inside
    // the frame still under way, which the peer could not read past: the connection ends instead.
    ws.control_callback([this](websocket::frame_type, beast::string_view) {
      controlSeen_ = true;
      if (!rest_) return;
      error_code ignored;
      Socket().close(ignored);
    });
  }

  tcp::socket& Socket() { return beast::get_lowest_layer(ws); }
  // Once connected or accepted, before any operation runs.
  void LearnAddrs() {
    error_code ec;
    // Each message goes out when written: small ones must not wait for the peer's ack.
    Socket().set_option(tcp::no_delay(true), ec);
    auto r = Socket().remote_endpoint(ec);
    if (!ec) remote = Text(r);
    auto l = Socket().local_endpoint(ec);
    if (!ec) local = Text(l);
  }
  asio::any_io_executor Executor() { return ws.get_executor(); }

  // Runs init on the strand and waits for the error it reports.
  template <class Init>
  error_code Run(Init init) {
    if (!loop) return Await<error_code>(Executor(), std::move(init));
    // A loop may end before it runs what was posted (its owner stops it while other threads
    // still close their connections): then init runs here, and what it starts never finishes.
    auto w = std::make_shared<Waiter<error_code>>();
    auto taken = std::make_shared<std::atomic<bool>>(false);
    auto start = [w](auto& init) { init([w](error_code e) { w->Set(e); }); };
    asio::post(Executor(), [taken, init, start]() mutable {
      if (!taken->exchange(true)) start(init);
    });
    for (;;) {
      if (auto ec = w->GetUntil(Clock::now() + std::chrono::milliseconds(20))) return *ec;
      if (!loop->Ended() || taken->exchange(true)) continue;
      start(init);
      return w->GetUntil(Clock::now()).value_or(asio::error::operation_aborted);
    }
  }

  // The error to report for ec: a close or a deadline here wins over what the socket says.
  platform::error::Error Failed(const error_code& ec) {
    if (closedHere_.load()) return net::ErrClosed;
    if (timedOut_.load()) return net::ErrTimeout;
    if (ec == websocket::error::closed) {
      const uint16_t code = closeCode_.load();
      return platform::error::Error::WithCause("websocket: close " + std::to_string(code),
                                               ErrCloseReceived);
    }
    if (ec == websocket::error::message_too_big || ec == http::error::body_limit) {
      return ErrReadLimit;
    }
    return FromCode(ec);
  }

  platform::error::Result<std::string> Read(MessageType* type) override {
    std::string out;
    bool text = false;
    error_code ec = Run([&](auto done) { StartRead(&out, &text, std::move(done)); });
    if (ec) return platform::error::Fail(Failed(ec));
    if (type) *type = text ? MessageType::Text : MessageType::Binary;
    return out;
  }

  void AsyncRead(std::string& out, std::function<void(platform::error::Error)> done) override {
    out.clear();
    StartRead(&out, nullptr,
              [self = this->shared_from_this(), done = std::move(done)](error_code e) {
                done(e ? self->Failed(e) : platform::error::Error());
              });
  }

  void AsyncWrite(std::span<const std::string_view> messages,
                  std::function<void(platform::error::Error)> done) override {
    if (messages.empty()) return done({});
    AfterRest([w = WriteEach{this->shared_from_this(), messages, 0, std::move(done)}]() mutable {
      w.Start();
    });
  }

  // Only a plain socket is written past the library: TLS keeps a state of its own.
  static constexpr bool kWritesNow = std::is_same_v<Next, tcp::socket>;
  bool CanWriteNow() const override { return kWritesNow && loop != nullptr; }

  platform::error::Result<bool> WriteNow(std::string_view m) override {
    platform::error::Result<bool> written = false;
    if (loop) (void)loop->RunAsLoopThread([&] { written = WriteOnLoop(m); });
    return written;
  }

 private:
  platform::error::Result<bool> WriteOnLoop(std::string_view m) {
    if constexpr (!kWritesNow) {
      return false;
    } else {
      if (controlSeen_ || rest_) return false;
      uint8_t head[14];
      size_t headLen;
      std::string masked;
      std::string_view body = m;
      if (masks) {
        uint8_t key[4];
        MaskKey(key);
        headLen = FrameHead(m.size(), key, head);
        masked.assign(m);
        for (size_t i = 0; i < masked.size(); i++) masked[i] ^= static_cast<char>(key[i & 3]);
        body = masked;
      } else {
        headLen = FrameHead(m.size(), nullptr, head);
      }
      const std::string_view headBytes(reinterpret_cast<char*>(head), headLen);
      auto n = SendNow(Socket().native_handle(), headBytes, body);
      if (!n) return platform::error::Fail(Failed(n.error()));
      if (*n == 0) return false;
      if (*n < headLen + body.size()) {
        // The frame is under way: its rest goes before every later write.
        auto rest = std::make_shared<std::string>();
        if (*n < headLen) rest->assign(headBytes.substr(*n));
        rest->append(body.substr(*n < headLen ? 0 : *n - headLen));
        rest_ = rest;
        asio::async_write(Socket(), asio::buffer(*rest),
                          [self = this->shared_from_this(), rest](error_code e, size_t) {
                            self->RestWritten(e);
                          });
      }
      return true;
    }
  }

 public:
  platform::error::Error Write(MessageType type, std::string_view payload,
                               std::optional<Clock::time_point> deadline) override {
    std::lock_guard l(writeMu_);
    auto self = this->shared_from_this();
    auto w = std::make_shared<Waiter<error_code>>();
    asio::post(Executor(), [this, self, w, type, payload] {
      AfterRest([this, self, w, type, payload] {
        ws.binary(type == MessageType::Binary);
        ws.async_write(asio::buffer(payload.data(), payload.size()),
                       [self, w](error_code e, size_t) { w->Set(e); });
      });
    });
    std::optional<error_code> ec = deadline ? w->GetUntil(*deadline) : w->Get();
    if (!ec) {
      // Part of the message may be on the wire: the connection ends, and the write with it.
      timedOut_ = true;
      asio::post(Executor(), [self] {
        error_code ignored;
        self->Socket().close(ignored);
      });
      (void)w->Get();  // the operation still refers to the payload
      return net::ErrTimeout;
    }
    return *ec ? Failed(*ec) : platform::error::Error();
  }

  platform::error::Error WriteClose(uint16_t code, std::string_view reason) override {
    std::lock_guard l(writeMu_);
    auto self = this->shared_from_this();
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    error_code ec = Run([&, self](auto done) {
      AfterRest([this, self, why, done] {
        ws.async_close(why, [self, done](error_code e) { done(e); });
      });
    });
    return ec ? Failed(ec) : platform::error::Error();
  }

  void SetReadLimit(uint64_t n) override {
    auto self = this->shared_from_this();
    const size_t limit = n == 0 ? std::numeric_limits<size_t>::max() : static_cast<size_t>(n);
    asio::post(Executor(), [self, limit] { self->ws.read_message_max(limit); });
  }

  void SetDeadline(std::optional<Clock::time_point> at) override {
    auto self = this->shared_from_this();
    // Posted like every operation, so it holds from the next one on.
    asio::post(Executor(), [self, at] {
      const uint64_t gen = ++self->deadlineGen_;
      self->timer_.cancel();
      if (!at) return;
      self->timer_.expires_at(*at);
      self->timer_.async_wait([self, gen](error_code e) {
        if (e || gen != self->deadlineGen_) return;
        self->timedOut_ = true;
        error_code ignored;
        self->Socket().close(ignored);
      });
    });
  }

  platform::error::Error Close() override {
    if (closedHere_.exchange(true)) return {};
    auto self = this->shared_from_this();
    auto end = [self](auto done) {
      error_code e;
      self->timer_.cancel();
      self->Socket().shutdown(tcp::socket::shutdown_both, e);
      e.clear();
      self->Socket().close(e);
      done(e);
    };
    error_code ec;
    if (RunsHere()) {
      end([&](error_code e) { ec = e; });
    } else {
      ec = Run(end);
    }
    return ec ? FromCode(ec) : platform::error::Error();
  }

  uint16_t CloseCode() const override { return closeCode_.load(); }

 private:
  // The first piece of a message is what the library reads at once with the frame's header;
  // each further piece is as large as what has arrived, and at least kPiece.
  static constexpr size_t kPiece = 64 << 10;
  using StringBuffer = decltype(asio::dynamic_buffer(std::declval<std::string&>()));
  template <class Done>
  struct ReadPieces {
    std::shared_ptr<State> self;
    std::string* out;
    std::unique_ptr<StringBuffer> buf;  // where the handler moves, the operation refers to it
    bool* text;
    Done done;
    void ReadOne() {
      const size_t piece = std::max(kPiece, out->size());
      auto& b = *buf;
      self->ws.async_read_some(b, piece, std::move(*this));
    }
    void operator()(error_code e, size_t) {
      if (e == websocket::error::closed) self->closeCode_ = self->ws.reason().code;
      if (e || self->ws.is_message_done()) {
        if (text) *text = self->ws.got_text();
        done(e);
        return;
      }
      ReadOne();
    }
  };
  // One message into out, on the executor; text, if given, tells its type.
  template <class Done>
  void StartRead(std::string* out, bool* text, Done done) {
    ReadPieces<Done>{this->shared_from_this(), out,
                     std::make_unique<StringBuffer>(asio::dynamic_buffer(*out)), text,
                     std::move(done)}
        .ReadOne();
  }
  // Each message in turn, binary.
  struct WriteEach {
    std::shared_ptr<State> self;
    std::span<const std::string_view> messages;
    size_t at;
    std::function<void(platform::error::Error)> done;
    void Start() {
      self->ws.binary(true);
      auto& ws = self->ws;
      const std::string_view m = messages[at];
      ws.async_write(asio::buffer(m.data(), m.size()), std::move(*this));
    }
    void operator()(error_code e, size_t) {
      if (e || ++at == messages.size()) {
        done(e ? self->Failed(e) : platform::error::Error());
        return;
      }
      Start();
    }
  };

  // On the executor: fn now, or once the rest of a frame written past the library is out.
  void AfterRest(std::function<void()> fn) {
    if (!rest_) return fn();
    afterRest_.push_back(std::move(fn));
  }
  // A failed rest fails the writes after it as it failed, on the socket.
  void RestWritten(const error_code&) {
    rest_.reset();
    std::vector<std::function<void()>> next = std::move(afterRest_);
    afterRest_.clear();
    for (auto& fn : next) fn();
  }

  const std::shared_ptr<ssl::context> tls_;  // before ws: the TLS stream uses it

 public:
  websocket::stream<Next> ws;

 private:
  asio::steady_timer timer_;
  uint64_t deadlineGen_ = 0;  // on the strand only
  std::atomic<bool> closedHere_{false}, timedOut_{false};
  std::atomic<uint16_t> closeCode_{0};
  std::mutex writeMu_;
  // On the executor: the library has answered a control message; the rest of a frame written
  // past it, and the writes that wait for it.
  bool controlSeen_ = false;
  std::shared_ptr<std::string> rest_;
  std::vector<std::function<void()>> afterRest_;
};

using Plain = State<tcp::socket>;
using Secure = State<ssl::stream<tcp::socket>>;

// The public face of a state, which ends the connection when dropped.
class ConnHandle final : public Conn {
 public:
  explicit ConnHandle(std::shared_ptr<StateBase> s) : s_(std::move(s)) {}
  ~ConnHandle() override { (void)s_->Close(); }
  platform::error::Result<std::string> Read(MessageType* type) override { return s_->Read(type); }
  using Conn::Write;
  platform::error::Error Write(MessageType type, std::string_view payload,
                               std::optional<Clock::time_point> deadline) override {
    return s_->Write(type, payload, deadline);
  }
  platform::error::Error WriteClose(uint16_t code, std::string_view reason) override {
    return s_->WriteClose(code, reason);
  }
  void SetReadLimit(uint64_t n) override { s_->SetReadLimit(n); }
  void SetDeadline(std::optional<Clock::time_point> at) override { s_->SetDeadline(at); }
  platform::error::Error Close() override { return s_->Close(); }
  uint16_t CloseCode() const override { return s_->CloseCode(); }
  std::shared_ptr<net::Loop> Loop() const override { return s_->loop; }
  bool CanWriteNow() const override { return s_->CanWriteNow(); }
  platform::error::Result<bool> WriteNow(std::string_view message) override {
    return s_->WriteNow(message);
  }
  void AsyncRead(std::string& out, std::function<void(platform::error::Error)> done) override {
    s_->AsyncRead(out, std::move(done));
  }
  void AsyncWrite(std::span<const std::string_view> messages,
                  std::function<void(platform::error::Error)> done) override {
    s_->AsyncWrite(messages, std::move(done));
  }
  std::string RemoteAddr() const override { return s_->remote; }
  std::string LocalAddr() const override { return s_->local; }

 private:
  std::shared_ptr<StateBase> s_;
};

// The options that every upgraded connection takes, either side.
template <class Next>
void Configure(State<Next>& s, const Options& o) {
  s.ws.write_buffer_bytes(std::max<size_t>(o.writeBufferSize, 8));
  if (o.readLimit != 0) s.ws.read_message_max(static_cast<size_t>(o.readLimit));
}

}  // namespace platform::ws::detail
