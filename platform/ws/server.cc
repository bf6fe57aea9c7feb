/*
 * Accepts TCP connections, wraps them in TLS if asked, reads one HTTP request from each and gives
 * it to a handler, which answers it or upgrades it to a WebSocket. Serve and ServeAsync share the
 * accept loop: Serve runs the blocking Handle wherever start puts it, while ServeAsync runs the
 * same steps as a chain of callbacks on the connection's loop. Callbacks hold the connection's
 * state by shared pointer; the server's pending list holds it weakly, so that Close can end
 * requests not yet handled. Listen comes first, as it sets up what serving reads.
 */
#include <boost/asio/dispatch.hpp>
#include <list>
#include <thread>

#include "platform/ws/state.h"

namespace platform::ws {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;
using platform::error::Wrap;
using namespace detail;

namespace {

// A body beyond this fails the read, and the connection is closed without an answer.
constexpr size_t kBodyLimit = 64 * 1024;

// Compares the whole origin with each entry, ignoring case; there are no wildcards, and an empty
// list allows nothing.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (beast::iequals(origin, a)) return true;
  }
  return false;
}

}  // namespace

// Hides the stream type from Request, so that plain and TLS connections look the same to a
// handler.
struct Request::Impl {
  virtual ~Impl() = default;
  virtual Result<std::unique_ptr<Conn>> Upgrade(const UpgradeOptions& o) = 0;
  virtual void AsyncUpgrade(const UpgradeOptions& o, UpgradeDone done) = 0;
  // Writes the answer and ends the connection.
  virtual void Answer(http::status status, std::string body) = 0;

  // Shared with an upgrade under way, which may outlive the request.
  std::shared_ptr<http::request<http::string_body>> req =
      std::make_shared<http::request<http::string_body>>();
  std::string remote;
  // Set when an answer or upgrade begins, not when it ends, so a request gets one reply: a later
  // upgrade fails and a later Answer does nothing.
  bool answered = false;
};

namespace {

template <class Next>
class RequestOn final : public Request::Impl {
 public:
  // On a loop (onLoop), a request is answered there, also when it goes unanswered.
  RequestOn(std::shared_ptr<State<Next>> s, Clock::duration timeout, bool onLoop)
      : s_(std::move(s)), timeout_(timeout), onLoop_(onLoop) {
    remote = s_->remote;
  }
  // A handler on a loop may simply drop its request, which then gets an empty 200. The write can
  // outlive this object because its callbacks hold the state. Exceptions are caught here, as one
  // leaving a destructor would end the program. Off a loop, Handle sends that answer itself.
  ~RequestOn() override {
    if (!onLoop_ || answered) return;
    try {
      StartAnswer(http::status::ok, "", nullptr);
    } catch (const std::exception&) {
      (void)s_->Close();  // unanswered, but not left open
    }
  }

  Result<std::unique_ptr<Conn>> Upgrade(const UpgradeOptions& o) override {
    if (answered) return Fail("websocket: request answered already");
    // It would wait for the thread it holds.
    if (s_->loop && s_->loop->InThisThread()) return Fail("websocket: blocking upgrade on a loop");
    if (Refused(o)) {
      Answer(http::status::forbidden, "Forbidden");
      return Fail(ErrOriginRefused);
    }
    // Marked before the accept, since from here the library writes the reply and the Answer that
    // Handle makes after the handler must do nothing.
    answered = true;
    Configure(*s_, o);
    s_->SetDeadline(Clock::now() + o.handshakeTimeout);
    auto s = s_;
    // A request that is no upgrade gets the library's HTTP error before the error comes here.
    error_code ec = s->Run(
        [&, r = req](auto done) { s->ws.async_accept(*r, [s, done](error_code e) { done(e); }); });
    return Upgraded(s, ec);
  }

  // Calls done directly when the request is already answered. Otherwise done runs on the
  // connection's executor: after the 403 has been written and the connection closed, or once the
  // handshake has ended either way.
  void AsyncUpgrade(const UpgradeOptions& o, Request::UpgradeDone done) override {
    if (answered) return done(Fail("websocket: request answered already"));
    if (Refused(o)) {
      StartAnswer(http::status::forbidden, "Forbidden",
                  [done = std::move(done)] { done(Fail(ErrOriginRefused)); });
      return;
    }
    answered = true;
    Configure(*s_, o);
    s_->SetDeadline(Clock::now() + o.handshakeTimeout);
    // Runs at once when already on the executor and is queued otherwise. The callback holds s and
    // r, so state and request last until the handshake ends even if the Request is destroyed
    // meanwhile.
    asio::dispatch(s_->Executor(), [s = s_, r = req, done = std::move(done)]() mutable {
      s->ws.async_accept(*r,
                         [s, r, done = std::move(done)](error_code ec) { done(Upgraded(s, ec)); });
    });
  }

  // Blocks until the write has ended, then closes whatever its result. The callback shares res
  // because the write reads from it until it completes.
  void Answer(http::status status, std::string body) override {
    if (answered) return;
    auto s = s_;
    auto res = Answering(status, std::move(body));
    (void)s->Run([&](auto done) {
      http::async_write(s->ws.next_layer(), *res,
                        [s, res, done](error_code e, size_t) { done(e); });
    });
    (void)s->Close();
  }

 private:
  // A request with no Origin header passes whatever the list says; one that has the header must
  // match an entry, so an empty list refuses it.
  bool Refused(const UpgradeOptions& o) const {
    auto origin = req->find(http::field::origin);
    return origin != req->end() && !OriginAllowed(origin->value(), o.origins);
  }

  static Result<std::unique_ptr<Conn>> Upgraded(const std::shared_ptr<State<Next>>& s,
                                                const error_code& ec) {
    if (ec) {
      Error err = s->Failed(ec);
      (void)s->Close();
      return Fail(err);
    }
    // Lifts the handshake's deadline, which would otherwise still apply to the open connection.
    s->SetDeadline(std::nullopt);
    return std::unique_ptr<Conn>(std::make_unique<ConnHandle>(s));
  }

  // The answer, from now on within the request's time-out.
  std::shared_ptr<http::response<http::string_body>> Answering(http::status status,
                                                               std::string body) {
    answered = true;
    // 11 is Beast's way of writing HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->keep_alive(false);
    if (!body.empty()) res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::move(body);
    // Sets Content-Length from the body, so it must follow the assignment: "Forbidden" gives 9, an
    // empty body 0.
    res->prepare_payload();
    s_->SetDeadline(Clock::now() + timeout_);
    return res;
  }

  // Answer on the loop: writes the answer and ends the connection there, then runs then.
  void StartAnswer(http::status status, std::string body, std::function<void()> then) {
    auto res = Answering(status, std::move(body));
    asio::dispatch(s_->Executor(), [s = s_, res, then = std::move(then)]() mutable {
      // The write's error is ignored: the connection is closed and then runs either way, so an
      // AsyncUpgrade caller hears of the refusal even if the client has gone.
      http::async_write(s->ws.next_layer(), *res,
                        [s, res, then = std::move(then)](error_code, size_t) {
                          (void)s->Close();
                          if (then) then();
                        });
    });
  }

  std::shared_ptr<State<Next>> s_;
  const Clock::duration timeout_;
  const bool onLoop_;
};

}  // namespace

Request::Request(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Request::~Request() = default;

std::string Request::Method() const { return std::string(impl_->req->method_string()); }
std::string Request::Target() const { return std::string(impl_->req->target()); }
// A missing header and an empty one both read as an empty string; field names match without regard
// to case.
std::string Request::Header(std::string_view name) const {
  auto it = impl_->req->find(beast::string_view(name.data(), name.size()));
  return it == impl_->req->end() ? "" : std::string(it->value());
}
std::string Request::RemoteAddr() const { return impl_->remote; }
Result<std::unique_ptr<Conn>> Request::Upgrade(const UpgradeOptions& options) {
  try {
    return impl_->Upgrade(options);
  } catch (const std::exception& e) {
    // After a throw the request counts as answered, so that no second reply is started on a
    // connection that may already carry part of one.
    impl_->answered = true;
    return Fail(std::string("websocket upgrade: ") + e.what());
  }
}
void Request::AsyncUpgrade(const UpgradeOptions& options, UpgradeDone done) {
  // Shared, so that the catch below can still reach done after the callback has been handed away.
  auto d = std::make_shared<UpgradeDone>(std::move(done));
  try {
    impl_->AsyncUpgrade(options, [d](Result<std::unique_ptr<Conn>> c) { (*d)(std::move(c)); });
  } catch (const std::exception& e) {
    impl_->answered = true;
    (*d)(Fail(std::string("websocket upgrade: ") + e.what()));
  }
}

// State shared by the server, its accept loop and its connections. Callbacks hold it through
// shared_from_this, so it can outlive the Server object.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl() : acceptor(NewStrand()) {}

  // The TLS handshake, the request head, the handler and the answer of one connection.
  template <class Next>
  void Handle(std::shared_ptr<State<Next>> s, const Handler& handler, const ErrorSink& onError) {
    s->LearnAddrs();
    // Registered before the first read, so that Close can end a connection still in its handshake.
    // On false, Track has closed it already.
    if (!Track(s)) return;
    // Forgets the connection on each way out, also when the handler throws. The parameter s
    // outlives this local, so the raw pointer stays valid.
    struct Untrack {
      Impl& i;
      StateBase* s;
      ~Untrack() { i.Forget(s); }
    } untrack{*this, s.get()};
    // One deadline covers the handshake and the request together. It is lifted before the handler
    // runs, which may take its time; Upgrade and Answer set their own.
    s->SetDeadline(Clock::now() + options.requestTimeout);
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      error_code ec = s->Run([&](auto done) {
        s->ws.next_layer().async_handshake(ssl::stream_base::server,
                                           [s, done](error_code e) { done(e); });
      });
      if (ec) {
        if (onError) onError(Wrap("tls handshake error from " + s->remote, s->Failed(ec)));
        (void)s->Close();
        return;
      }
    }
    // Parser and buffer are shared with the callback, so they live as long as the read that fills
    // them.
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->body_limit(kBodyLimit);
    auto buf = std::make_shared<beast::flat_buffer>();
    error_code ec = s->Run([&](auto done) {
      http::async_read(s->ws.next_layer(), *buf, *parser,
                       [s, parser, buf, done](error_code e, size_t) { done(e); });
    });
    s->SetDeadline(std::nullopt);
    if (ec) {
      (void)s->Close();
      return;
    }
    auto impl = std::make_unique<RequestOn<Next>>(s, options.requestTimeout, false);
    *impl->req = parser->release();
    Request r(std::move(impl));
    handler(r);
    // An empty 200 for a handler that did nothing; no effect once the request is answered or
    // upgraded.
    r.impl_->Answer(http::status::ok, "");
  }

  // What ServeAsync's connections share.
  struct Serving {
    AsyncHandler handler;
    ErrorSink onError;
  };

  // Handle's steps on the connection's loop, each started by the one before; held goes once the
  // handler has the request or the connection has failed.
  template <class Next>
  void HandleAsync(std::shared_ptr<State<Next>> s, std::shared_ptr<const Serving> serving,
                   std::shared_ptr<void> held) {
    s->LearnAddrs();
    if (!Track(s)) return;
    s->SetDeadline(Clock::now() + options.requestTimeout);
    if constexpr (std::is_same_v<Next, tcp::socket>) {
      ReadHead(std::move(s), std::move(serving), std::move(held));
    } else {
      auto& tls = s->ws.next_layer();
      tls.async_handshake(ssl::stream_base::server, [self = shared_from_this(), s, serving,
                                                     held](error_code ec) mutable {
        if (ec) {
          if (serving->onError) {
            serving->onError(Wrap("tls handshake error from " + s->remote, s->Failed(ec)));
          }
          self->Drop(*s);
          return;
        }
        self->ReadHead(std::move(s), std::move(serving), std::move(held));
      });
    }
  }

  template <class Next>
  void ReadHead(std::shared_ptr<State<Next>> s, std::shared_ptr<const Serving> serving,
                std::shared_ptr<void> held) {
    auto parser = std::make_shared<http::request_parser<http::string_body>>();
    parser->body_limit(kBodyLimit);
    auto buf = std::make_shared<beast::flat_buffer>();
    auto& next = s->ws.next_layer();
    http::async_read(
        next, *buf, *parser,
        [self = shared_from_this(), s, serving, held, parser, buf](error_code ec, size_t) {
          s->SetDeadline(std::nullopt);
          if (ec) return self->Drop(*s);
          auto impl = std::make_unique<RequestOn<Next>>(s, self->options.requestTimeout, true);
          *impl->req = parser->release();
          try {
            // The handler owns the request from here and may keep it past the call. If it throws
            // while still holding it, the request is destroyed and its destructor sends the empty
            // 200.
            serving->handler(std::make_unique<Request>(std::move(impl)));
          } catch (const std::exception& e) {
            if (serving->onError) {
              serving->onError(Error::New(std::string("websocket request: ") + e.what()));
            }
          }
          // From here Close no longer reaches the connection.
          self->Forget(s.get());
        });
  }

  // A connection that failed before its handler: ended here, on its loop.
  void Drop(StateBase& s) {
    (void)s.Close();
    Forget(&s);
  }

  // Accepts until Close, each connection on the loop the options give, then given to take.
  Error Accept(
      const std::function<void(std::shared_ptr<tcp::socket>, std::shared_ptr<net::Loop>)>& take,
      const ErrorSink& sink) {
    // Failed accepts are followed by waits of 5, 10, 20 ms and so on up to 640, then 1000 each
    // time; one success goes back to 5.
    std::chrono::milliseconds pause{5};
    for (;;) {
      if (IsClosed()) return ErrServerClosed;
      using Accepted = std::pair<error_code, std::shared_ptr<tcp::socket>>;
      // Chosen before accepting, because the new socket is created on that loop's executor.
      std::shared_ptr<net::Loop> loop = options.loop ? options.loop() : nullptr;
      Accepted got = Await<Accepted>(acceptor.get_executor(), [this, loop](auto done) {
        acceptor.async_accept(ExecutorFor(loop), [done](error_code e, tcp::socket s) {
          // Boxed because a socket can only be moved, while the closures that carry it on capture
          // it by copy.
          done({e, std::make_shared<tcp::socket>(std::move(s))});
        });
      });
      // Close makes a waiting accept fail; checking this first turns that into ErrServerClosed
      // instead of a reported error.
      if (IsClosed()) return ErrServerClosed;
      if (got.first) {
        // A full descriptor table and the like: paced, so that it does not spin.
        if (sink) sink(Wrap("accept", FromCode(got.first)));
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
        continue;
      }
      pause = std::chrono::milliseconds(5);
      // A throw from take costs that one connection and not the accept loop.
      try {
        take(std::move(got.second), std::move(loop));
      } catch (const std::exception& e) {
        if (sink) sink(Error::New(std::string("websocket request: ") + e.what()));
      }
    }
  }

  // Checks closed and adds to the list under the same lock under which Close sets closed and takes
  // the list. So a connection is either in the list Close works through or is turned away here.
  bool Track(const std::shared_ptr<StateBase>& s) {
    std::lock_guard l(mu);
    if (closed) {
      (void)s->Close();
      return false;
    }
    pending.push_back(s);
    return true;
  }
  // Also sweeps out entries whose connection is gone. A connection no longer listed, as after
  // Close has taken the list, is no error.
  void Forget(StateBase* s) {
    std::lock_guard l(mu);
    pending.remove_if([s](const std::weak_ptr<StateBase>& w) {
      auto p = w.lock();
      return !p || p.get() == s;
    });
  }
  bool IsClosed() {
    std::lock_guard l(mu);
    return closed;
  }

  tcp::acceptor acceptor;
  // Null means plain TCP; Serve and ServeAsync choose between Secure and Plain by it.
  std::shared_ptr<ssl::context> tls;
  ServerOptions options;
  uint16_t port = 0;
  std::string addr;
  std::mutex mu;
  bool closed = false;                          // guarded by mu
  std::list<std::weak_ptr<StateBase>> pending;  // guarded by mu: requests not handled yet
};

Result<std::unique_ptr<Server>> Server::Listen(std::string_view ip, uint16_t port,
                                               const ServerOptions& options) {
  const std::string where = "listen tcp4 " + std::string(ip) + ":" + std::to_string(port);
  try {
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    error_code ec;
    // Either file name turns TLS on, so a half-given pair goes to the loading steps and does not
    // fall back to plain TCP.
    if (!options.certFile.empty() || !options.keyFile.empty()) {
      auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
      tls->set_options(
          ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3, ec);
      if (!ec) tls->use_certificate_chain_file(options.certFile, ec);
      if (ec) return Fail(Wrap("certificate " + options.certFile, FromCode(ec)));
      tls->use_private_key_file(options.keyFile, ssl::context::pem, ec);
      if (ec) return Fail(Wrap("private key " + options.keyFile, FromCode(ec)));
      impl->tls = std::move(tls);
    }
    asio::ip::address_v4 addr = asio::ip::address_v4::any();
    if (!ip.empty()) {
      addr = asio::ip::make_address_v4(std::string(ip), ec);
      if (ec) return Fail(where + ": not an IPv4 address");
    }
    tcp::acceptor& a = impl->acceptor;
    a.open(tcp::v4(), ec);
    // Each step runs only if those before it succeeded, so ec keeps the first failure for the one
    // check below. reuse_address lets a restarted server bind while old connections linger.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(tcp::endpoint(addr, port), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(Wrap(where, FromCode(ec)));
    // Read back from the socket, since port 0 lets the system pick one.
    auto local = a.local_endpoint(ec);
    impl->port = local.port();
    impl->addr = Text(local);
    return std::make_unique<Server>(std::move(impl));
  } catch (const std::exception& e) {
    return Fail(where + ": " + e.what());
  }
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Serve and ServeAsync hold their own pointer to the Impl, so one still running on another thread
// can end with ErrServerClosed after this object is gone.
Server::~Server() { Close(); }

// Blocks the caller in Accept until Close. Handle blocks too, until its request is done, so a
// start that ran it in place would hold up the next accept.
Error Server::Serve(Handler handler, Starter start, ErrorSink onError) {
  auto impl = impl_;
  // Shared, since connections may still be running when Serve has returned.
  auto h = std::make_shared<Handler>(std::move(handler));
  auto sink = std::make_shared<ErrorSink>(std::move(onError));
  return impl->Accept(
      [&](std::shared_ptr<tcp::socket> sock, std::shared_ptr<net::Loop> loop) {
        start([impl, sock, h, sink, loop] {
          try {
            if (impl->tls) {
              auto s = std::make_shared<Secure>(impl->tls, std::move(*sock), *impl->tls);
              // Set before Handle, because Upgrade uses it to refuse blocking on the connection's
              // own loop.
              s->loop = loop;
              impl->Handle(std::move(s), *h, *sink);
            } else {
              auto s = std::make_shared<Plain>(nullptr, std::move(*sock));
              s->loop = loop;
              impl->Handle(std::move(s), *h, *sink);
            }
          } catch (const std::exception& e) {
            if (*sink) (*sink)(Error::New(std::string("websocket request: ") + e.what()));
          }
        });
      },
      *sink);
}

Error Server::ServeAsync(AsyncHandler handler, Keep keep, ErrorSink onError) {
  auto impl = impl_;
  if (!impl->options.loop) return Error::New("websocket: serving on loops without a loop");
  auto serving =
      std::make_shared<const Impl::Serving>(Impl::Serving{std::move(handler), std::move(onError)});
  return impl->Accept(
      [&](std::shared_ptr<tcp::socket> sock, std::shared_ptr<net::Loop> loop) {
        if (!loop) return;  // the socket closes with it
        // Taken on the accepting thread before the post, so it also covers the time the connection
        // waits in the loop's queue.
        std::shared_ptr<void> held = keep ? keep() : nullptr;
        loop->Post([impl, sock, loop, serving, held]() mutable {
          try {
            if (impl->tls) {
              auto s = std::make_shared<Secure>(impl->tls, std::move(*sock), *impl->tls);
              s->loop = loop;
              impl->HandleAsync(std::move(s), serving, std::move(held));
            } else {
              auto s = std::make_shared<Plain>(nullptr, std::move(*sock));
              s->loop = loop;
              impl->HandleAsync(std::move(s), serving, std::move(held));
            }
          } catch (const std::exception& e) {
            if (serving->onError) {
              serving->onError(Error::New(std::string("websocket request: ") + e.what()));
            }
          }
        });
      },
      serving->onError);
}

// Takes effect once; later calls return at once. closed is set before the acceptor closes, so that
// the accept this breaks off finds IsClosed true. The listed connections are closed after the lock
// is released, as their handling ends in Forget, which takes mu.
void Server::Close() {
  auto impl = impl_;
  std::list<std::weak_ptr<StateBase>> pending;
  {
    std::lock_guard l(impl->mu);
    if (impl->closed) return;
    impl->closed = true;
    pending.swap(impl->pending);
  }
  (void)Await<bool>(impl->acceptor.get_executor(), [impl](auto done) {
    error_code ec;
    impl->acceptor.close(ec);
    done(true);
  });
  for (auto& w : pending) {
    // Requests already handed to a ServeAsync handler have left the list and stay open; under
    // Serve a connection is listed until its handler returns.
    if (auto s = w.lock()) (void)s->Close();
  }
}

// Port and address are fixed by Listen before the Server exists, so they are read without the
// lock.
uint16_t Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->addr; }

}  // namespace platform::ws
