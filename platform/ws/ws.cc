/*
 * Opens client WebSocket connections and holds what connection states share: the process-wide I/O
 * threads, the error mapping and the address text. A dial parses the URL, resolves the host to one
 * endpoint, builds a plain or TLS state, then connects, does the TLS handshake if asked and
 * upgrades, in that order. Each network step blocks the calling thread while its handler runs on
 * the loop or strand. A finished state is handed out inside a handle that closes it when dropped.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include "platform/ws/state.h"

namespace platform::ws {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;
using platform::error::Wrap;

const Error ErrCloseReceived = Error::New("websocket: close message received");
const Error ErrReadLimit = Error::New("websocket: read limit exceeded");
const Error ErrOriginRefused = Error::New("websocket: request origin not allowed");
const Error ErrServerClosed = Error::New("websocket: server closed");

namespace {
const Error ErrNotOnLoop = Error::New("websocket: connection not on an event loop");
}  // namespace

// done runs inside this call, before it returns, and the string is left untouched.
void Conn::AsyncRead(std::string&, std::function<void(Error)> done) { done(ErrNotOnLoop); }

void Conn::AsyncWrite(std::span<const std::string_view>, std::function<void(Error)> done) {
  done(ErrNotOnLoop);
}

// False means nothing was sent, so the caller still has the whole message to write another way.
Result<bool> Conn::WriteNow(std::string_view) { return false; }

namespace detail {

namespace {

// Never released: the threads run until the process ends.
struct Runner {
  asio::io_context ctx{2};
  // Keeps run() from returning while no operation is pending; without it an idle thread would end
  // for good.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
};

}  // namespace

// The body of a socket thread.
static void* Serve(void* arg) {
  auto* ctx = static_cast<asio::io_context*>(arg);
  for (;;) {
    try {
      ctx->run();
      return nullptr;
    } catch (...) {
      // A handler that threw ends itself only; the thread serves on.
    }
  }
}

asio::io_context& Context() {
  // Built once, even when first calls race. The pointer is never deleted, so no destructor pulls
  // the context from under its threads at exit.
  static Runner* r = [] {
    constexpr int kThreads = 2;
    auto* runner = new Runner;
    // Plain threads: a detached std::thread's state would be held by nothing but its stack.
    for (int i = 0; i < kThreads; i++) {
      pthread_t t;
      if (pthread_create(&t, nullptr, Serve, &runner->ctx) == 0) pthread_detach(t);
    }
    return runner;
  }();
  return r->ctx;
}

Error FromCode(const error_code& ec) {
  static const Error brokenPipe = Error::New("broken pipe");
  if (ec == asio::error::eof || ec == http::error::end_of_stream ||
      ec == ssl::error::stream_truncated) {
    return net::ErrEndOfStream;
  }
  if (ec == http::error::partial_message) return net::ErrUnexpectedEnd;
  if (ec == asio::error::connection_reset) return net::ErrReset;
  if (ec == asio::error::connection_aborted) return net::ErrAborted;
  // Closing a socket ends its pending operations with this code, so they report a closed
  // connection.
  if (ec == asio::error::operation_aborted) return net::ErrClosed;
  if (ec == asio::error::broken_pipe) return brokenPipe;
  if (ec == beast::error::timeout) return net::ErrTimeout;
  std::string text = ec.message();
  // Lowers an ASCII first letter only: 'H' is 72, and 72 + 32 is 104, 'h'.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error::New(std::move(text));
}

std::string Text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

struct Url {
  bool secure = false;
  std::string host;
  uint16_t port = 0;
  std::string target = "/";
};

Result<Url> ParseUrl(std::string_view url) {
  Url u;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    u.secure = true;
  } else {
    return Fail("malformed ws or wss URL");
  }
  const size_t slash = url.find('/');
  if (slash != std::string_view::npos) {
    u.target = std::string(url.substr(slash));
    url = url.substr(0, slash);
  }
  u.port = u.secure ? 443 : 80;
  const size_t colon = url.rfind(':');
  if (colon != std::string_view::npos) {
    auto hp = net::SplitHostPort(url);
    if (!hp) return Fail(hp.error());
    u.host = hp->first;
    u.port = hp->second;
  } else {
    u.host = std::string(url);
  }
  if (u.host.empty()) return Fail("malformed ws or wss URL: no host");
  return u;
}

// An address literal, IPv4 or IPv6, skips the lookup. A name is looked up for IPv4 only and its
// first result is the only one tried. This blocks the caller before the handshake deadline is set.
Result<tcp::endpoint> Resolve(const Url& u) {
  error_code ec;
  auto addr = asio::ip::make_address(u.host, ec);
  if (!ec) return tcp::endpoint(addr, u.port);
  tcp::resolver r(Context());
  auto found = r.resolve(tcp::v4(), u.host, std::to_string(u.port), ec);
  if (ec || found.empty()) {
    return Fail("lookup " + u.host + ": " + (ec ? FromCode(ec).Text() : "no such host"));
  }
  return found.begin()->endpoint();
}

template <class Next>
Result<std::unique_ptr<Conn>> Handshake(const std::shared_ptr<State<Next>>& s, const Url& u,
                                        const tcp::endpoint& ep, const Options& o) {
  const std::string where = "dial tcp " + Text(ep);
  auto fail = [&](const std::string& context, const error_code& ec) {
    // Taken before Close, which marks the state closed: after it, Failed would answer ErrClosed
    // and hide a timeout.
    Error err = Wrap(context, s->Failed(ec));
    (void)s->Close();  // also stops the deadline's timer, which holds the state
    return Fail(err);
  };
  // One deadline spans connect, TLS and upgrade. When it passes, the timer closes the socket, the
  // pending step fails and Failed reports ErrTimeout.
  s->SetDeadline(Clock::now() + o.handshakeTimeout);
  error_code ec = s->Run(
      [&](auto done) { s->Socket().async_connect(ep, [s, done](error_code e) { done(e); }); });
  if (ec) return fail(where, ec);
  s->LearnAddrs();
  // Decided at compile time, because a plain socket has no async_handshake to call.
  if constexpr (!std::is_same_v<Next, tcp::socket>) {
    ec = s->Run([&](auto done) {
      s->ws.next_layer().async_handshake(ssl::stream_base::client,
                                         [s, done](error_code e) { done(e); });
    });
    if (ec) return fail("tls handshake with " + Text(ep), ec);
  }
  Configure(*s, o);
  const std::string host = u.host + ":" + std::to_string(u.port);
  ec = s->Run([&](auto done) {
    s->ws.async_handshake(host, u.target, [s, done](error_code e) { done(e); });
  });
  if (ec) return fail("websocket handshake with " + Text(ep), ec);
  // Left armed, the timer would close the established connection once the handshake time ran out.
  s->SetDeadline(std::nullopt);
  return std::unique_ptr<Conn>(std::make_unique<ConnHandle>(s));
}

}  // namespace

}  // namespace detail

// With a loop in the options, call this from another thread: the steps are posted to the loop and
// waited for here, so its own thread would wait for itself.
Result<std::unique_ptr<Conn>> Dial(std::string_view url, const Options& options) {
  using namespace detail;
  try {
    auto u = ParseUrl(url);
    if (!u) return Fail(u.error());
    auto ep = Resolve(*u);
    if (!ep) return Fail(ep.error());
    if (!u->secure) {
      auto s = std::make_shared<Plain>(nullptr, tcp::socket(ExecutorFor(options.loop)));
      s->loop = options.loop;
      s->masks = true;
      return Handshake(s, *u, *ep, options);
    }
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // Read anew for every dial, so that a trust store named by SSL_CERT_FILE is seen.
    tls->set_default_verify_paths(ec);
    if (ec) return Fail(Wrap("trust store", FromCode(ec)));
    tls->set_verify_mode(ssl::verify_peer);
    auto s = std::make_shared<Secure>(tls, tcp::socket(ExecutorFor(options.loop)), *tls);
    s->loop = options.loop;
    s->masks = true;
    SSL* native = s->ws.next_layer().native_handle();
    // verify_peer checks the chain, not whom the certificate names, so the expected address or
    // name is set before the handshake. Server name indication carries host names only, hence none
    // for an address.
    if (asio::ip::make_address(u->host, ec); !ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), u->host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, u->host.c_str());
      SSL_set1_host(native, u->host.c_str());
    }
    return Handshake(s, *u, *ep, options);
  } catch (const std::exception& e) {
    return Fail(std::string("websocket dial: ") + e.what());
  }
}

}  // namespace platform::ws
