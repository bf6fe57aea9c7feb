/*
 * Implements blocking and callback-based calls on QUIC connections, streams and listeners as thin
 * handles over shared connection and endpoint state. Reads and writes lock the connection's mutex,
 * look the stream up by id, work on its buffers and, for writes, flush. Blocking calls sleep on
 * the connection's one condition variable and test the state again after each wake; the
 * asynchronous ones store a callback there instead. Dial opens an endpoint of its own and waits
 * for the handshake, while a listener opens one endpoint per loop, all feeding one accept queue.
 */
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <cstring>

#include "platform/quic/internal.h"

namespace platform::quic {

using detail::ConnImpl;
using detail::Endpoint;
using detail::StreamState;
namespace asio = boost::asio;
using platform::error::Error;
using platform::error::Fail;
using platform::error::Is;
using platform::error::Result;

// The orderly end of a stream, after the buffered bytes are read. ReadExact turns it into
// ErrUnexpectedEnd when it falls in the middle of the wanted bytes.
const Error ErrEndOfStream = Error::New("EOF");
const Error ErrUnexpectedEnd = Error::New("unexpected EOF");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrIdleTimeout = Error::New("timeout: no recent network activity");
const Error ErrHandshakeTimeout = Error::New("timeout: handshake did not complete in time");
const Error ErrPeerClosed = Error::New("connection closed by peer");
const Error ErrStreamReset = Error::New("stream reset");

namespace {

// An empty ip means all local interfaces. inet_pton takes dotted IPv4 only, so names and IPv6
// literals fail, and it needs a terminated string, hence the copy.
Result<sockaddr_in> Address(std::string_view ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const std::string host(ip.empty() ? "0.0.0.0" : ip);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    return Fail(fmt::format("address {}: not an IPv4 address", host));
  }
  return a;
}

// Waits on c's condition until ready holds or the deadline passes; false on the deadline.
template <class P>
bool WaitUntil(std::unique_lock<std::mutex>& l, ConnImpl& c,
               const std::optional<Clock::time_point>& deadline, P ready) {
  // The condition variable serves the whole connection, so a wake may be meant for someone else.
  // After a timeout ready is asked once more, so an event that coincides with the deadline still
  // counts.
  while (!ready()) {
    if (!deadline) {
      c.cv.wait(l);
    } else if (c.cv.wait_until(l, *deadline) == std::cv_status::timeout && !ready()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Streams.

struct Stream::Impl {
  // A strong reference: the connection's state stays alive while a stream handle exists, even
  // after the Conn is gone.
  std::shared_ptr<ConnImpl> c;
  // Looked up at each call in place of a kept pointer, so a stream the connection no longer knows
  // gives ErrClosed.
  int64_t id;
};

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::~Stream() = default;

int64_t Stream::ID() const { return impl_->id; }

Result<size_t> Stream::ReadSome(std::span<uint8_t> buf) {
  ConnImpl& c = *impl_->c;
  std::unique_lock l(c.mu);
  StreamState* s = c.Find(impl_->id);
  if (!s) return Fail(ErrClosed);
  bool late = false;
  for (;;) {
    // A local close hides bytes still buffered. After a remote close they are handed out first,
    // and c.dead is reported only once the buffer is empty.
    const bool closedHere = c.dead && c.closeInfo && !c.closeInfo->remote;
    if (closedHere) return Fail(c.dead);
    if (s->recvPos < s->recv.size()) break;
    if (s->fin) return Fail(ErrEndOfStream);
    if (s->reset) return Fail(s->reset);
    if (c.dead) return Fail(c.dead);
    // Tested after data and end of stream, so what arrives along with the deadline is still
    // delivered.
    if (late) return Fail(ErrTimeout);
    const auto deadline = s->deadline;
    if (!deadline) {
      c.cv.wait(l);
    } else if (c.cv.wait_until(l, *deadline) == std::cv_status::timeout) {
      // SetDeadline may have moved the deadline during the wait. The timeout counts only if the
      // deadline is unchanged; otherwise the loop waits for the new one.
      late = s->deadline == deadline;
    }
  }
  return c.TakeLocked(*s, buf);
}

Error Stream::ReadExact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadSome(buf.subspan(got));
    // If 4 bytes are wanted and the stream ends after 3, the error is ErrUnexpectedEnd. An end
    // before the first byte stays ErrEndOfStream, so a caller can tell a clean end between
    // records.
    if (!n) return got > 0 && Is(n.error(), ErrEndOfStream) ? ErrUnexpectedEnd : n.error();
    got += *n;
  }
  return {};
}

namespace {

// Why nothing more can be written on the stream; none when it can take more.
Error CannotWriteLocked(const ConnImpl& c, const StreamState* s) {
  // Needs the connection's mutex held. The null test comes first because the later ones read s,
  // and a connection's error goes before the stream's own.
  if (!s) return ErrClosed;
  if (c.dead) return c.dead;
  if (s->writeErr) return s->writeErr;
  if (s->finQueued) return ErrClosed;
  return {};
}

}  // namespace

Error Stream::WriteAll(std::string_view bytes) { return WriteUntil(bytes, std::nullopt); }

Error Stream::WriteAll(std::string_view bytes, Clock::time_point deadline) {
  return WriteUntil(bytes, deadline);
}

Error Stream::WriteUntil(std::string_view bytes, std::optional<Clock::time_point> by) {
  ConnImpl& c = *impl_->c;
  std::unique_lock l(c.mu);
  StreamState* s = c.Find(impl_->id);
  if (Error err = CannotWriteLocked(c, s)) return err;
  if (bytes.empty()) return {};
  // Copied, because a timeout lets the call return while the bytes are still queued. Nothing here
  // takes them back, so repeating the write after ErrTimeout would queue them twice.
  s->Add(detail::Chunk::Copy(bytes));
  // Marks the end of this call's bytes, so data queued behind them by later writes does not
  // prolong the wait.
  const uint64_t target = s->end;
  c.FlushLocked();
  // The earlier of the stream's deadline, which may change meanwhile, and this write's.
  auto earliest = [&]() -> std::optional<Clock::time_point> {
    if (!s->deadline) return by;
    if (!by) return s->deadline;
    return std::min(*s->deadline, *by);
  };
  bool late = false;
  for (;;) {
    // Success is tested first: a write whose bytes were all submitted reports no error, even if
    // the connection has died since.
    if (s->submitted >= target) return {};
    if (c.dead) return c.dead;
    if (s->writeErr) return s->writeErr;
    if (late) return ErrTimeout;
    const auto deadline = earliest();
    if (!deadline) {
      c.cv.wait(l);
    } else if (c.cv.wait_until(l, *deadline) == std::cv_status::timeout) {
      late = earliest() == deadline;
    }
  }
}

Result<size_t> Stream::WriteNow(std::string_view bytes) { return WriteNow(bytes, nullptr); }

Result<size_t> Stream::WriteNow(std::shared_ptr<const std::string> bytes) {
  // bytes must not be null, as it is dereferenced here. Passed on as the owner, it keeps the text
  // alive without a copy.
  return WriteNow(*bytes, bytes);
}

Result<size_t> Stream::WriteNow(std::string_view bytes, std::shared_ptr<const void> keep) {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  StreamState* s = c.Find(impl_->id);
  if (Error err = CannotWriteLocked(c, s)) return Fail(err);
  // Bytes behind a window or a congestion limit stay with the writer that waits for them, so
  // that what a stream holds unsent stays bounded.
  if (s->onWritten || s->submitted < s->end || bytes.empty()) return 0;
  s->Add(keep ? detail::Chunk{bytes, std::move(keep)} : detail::Chunk::Copy(bytes));
  c.FlushLocked();
  // All or nothing: the result is 0 or the full size. The flush may leave part of it queued, and
  // then the next call returns 0 until that part has gone.
  return bytes.size();
}

Error Stream::CloseWrite() {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  StreamState* s = c.Find(impl_->id);
  // The connection's own error is preferred, as it says more than ErrClosed.
  if (!s || c.dead) return c.dead ? c.dead : ErrClosed;
  // Set before the flush, so that the flush can already see it. Later writes are refused by
  // CannotWriteLocked, while a second CloseWrite is no error.
  s->finQueued = true;
  c.FlushLocked();
  return {};
}

void Stream::AsyncWaitReadable(std::function<void()> done) {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  StreamState* s = c.Find(impl_->id);
  // Posted and not called here: the mutex is held, and a callback that reads from the stream would
  // lock it again.
  if (!s) return c.ep->Post(std::move(done));
  // One waiter per stream: a second call replaces the first one's callback. It is stored before
  // the wake, so that the wake can find it.
  s->onReadable = std::move(done);
  c.WakeLocked();
}

namespace {

// The stream's state when it has bytes to hand out; else null, with n telling why: 0 while
// nothing is there yet, else how it ended.
StreamState* ReadableLocked(ConnImpl& c, int64_t id, Result<size_t>& n) {
  // Same order of cases as in ReadSome: local close, buffered bytes, end, reset, dead connection.
  // A change to one belongs in the other too, or blocking and non-blocking reads would disagree.
  n = 0;
  StreamState* s = c.Find(id);
  if (!s) {
    n = Fail(ErrClosed);
  } else if (c.dead && c.closeInfo && !c.closeInfo->remote) {
    n = Fail(c.dead);
  } else if (s->recvPos < s->recv.size()) {
    return s;
  } else if (s->fin) {
    n = Fail(ErrEndOfStream);
  } else if (s->reset) {
    n = Fail(s->reset);
  } else if (c.dead) {
    n = Fail(c.dead);
  }
  return nullptr;
}

}  // namespace

Result<size_t> Stream::ReadNow(std::span<uint8_t> buf) {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  Result<size_t> n;
  StreamState* s = ReadableLocked(c, impl_->id, n);
  return s ? c.TakeLocked(*s, buf) : n;
}

Result<size_t> Stream::TakeNow(std::string& into) {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  Result<size_t> n;
  if (StreamState* s = ReadableLocked(c, impl_->id, n)) return c.TakeAllLocked(*s, into);
  // A value of 0 means the stream was found and is still open, so Find cannot return null here.
  if (n && *n == 0) c.LendLocked(*c.Find(impl_->id), into);
  return n;
}

void Stream::AsyncWrite(std::span<const std::string_view> pieces, std::function<void(Error)> done) {
  AsyncWrite(pieces, {}, std::move(done));
}

void Stream::AsyncWrite(std::span<const std::string_view> pieces,
                        std::span<const std::shared_ptr<const void>> keep,
                        std::function<void(Error)> done) {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  StreamState* s = c.Find(impl_->id);
  if (Error err = CannotWriteLocked(c, s)) {
    // A failure also reaches the caller through done, posted because the mutex is still held here.
    return c.ep->Post([done = std::move(done), err] { done(err); });
  }
  // The pieces their writer shares are kept as they are; each run of the others is copied into
  // one chunk, which the connection keeps until the peer has acknowledged it.
  auto shared = [&](size_t i) { return i < keep.size() && keep[i]; };
  for (size_t i = 0; i < pieces.size();) {
    if (shared(i)) {
      if (!pieces[i].empty()) s->Add({pieces[i], keep[i]});
      i++;
      continue;
    }
    // Gathers the run of unshared pieces from i up to j. With pieces A, B, C, D where only B is
    // shared, the stream gets three chunks: A, B and C+D.
    size_t total = 0, j = i;
    for (; j < pieces.size() && !shared(j); j++) total += pieces[j].size();
    if (total > 0) {
      auto chunk = std::make_shared<std::string>();
      chunk->reserve(total);
      for (; i < j; i++) chunk->append(pieces[i]);
      // Braced initialisers are evaluated left to right, so the view is made before chunk is moved
      // from. The string itself stays where it is; only its owner changes hands.
      s->Add({*chunk, std::move(chunk)});
    }
    i = j;
  }
  // Stored before the flush, which may already submit everything. It replaces a callback still
  // waiting, so a stream takes one asynchronous write at a time; while it is set, WriteNow returns
  // 0.
  s->onWritten = std::move(done);
  s->writtenAt = s->end;
  c.FlushLocked();
}

void Stream::SetDeadline(std::optional<Clock::time_point> at) {
  ConnImpl& c = *impl_->c;
  {
    std::lock_guard l(c.mu);
    if (StreamState* s = c.Find(impl_->id)) s->deadline = at;
  }
  // Sleeping readers and writers wait for the old deadline and must wake to pick up the new one.
  // Without this an earlier deadline would go unnoticed until the old one passed.
  c.cv.notify_all();
}

// Connections.

Conn::Conn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

struct Conn::Impl {
  std::shared_ptr<ConnImpl> c;
};

Conn::~Conn() {
  CloseWithError(0, "");
  // A dialled connection has its socket to itself.
  if (!impl_->c->server) impl_->c->ep->Shutdown();
}

Result<std::shared_ptr<Stream>> Conn::OpenStream() {
  ConnImpl& c = *impl_->c;
  std::unique_lock l(c.mu);
  for (;;) {
    if (c.dead) return Fail(c.dead);
    int64_t id = 0;
    const int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
    if (rv == 0) {
      // Creates the stream's state in the map; without it, Find would not know the id and the new
      // handle would answer ErrClosed.
      c.streams[id].id = id;
      return std::make_shared<Stream>(std::make_shared<Stream::Impl>(Stream::Impl{impl_->c, id}));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
      return Fail(fmt::format("quic: {}", ngtcp2_strerror(rv)));
    }
    // Reached only when the peer's stream limit is used up. There is no deadline: the wait ends
    // when a retry succeeds or the connection dies.
    c.cv.wait(l);
  }
}

Result<std::shared_ptr<Stream>> Conn::AcceptStream(std::optional<Clock::time_point> deadline) {
  ConnImpl& c = *impl_->c;
  std::unique_lock l(c.mu);
  if (!WaitUntil(l, c, deadline, [&] { return !c.incoming.empty() || bool(c.dead); })) {
    return Fail(ErrTimeout);
  }
  // Streams that were queued before the connection died are still handed out; its error comes only
  // once the queue is empty.
  if (c.incoming.empty()) return Fail(c.dead);
  const int64_t id = c.incoming.front();
  c.incoming.pop_front();
  return std::make_shared<Stream>(std::make_shared<Stream::Impl>(Stream::Impl{impl_->c, id}));
}

void Conn::AsyncAcceptStream(Clock::time_point deadline,
                             std::function<void(Result<std::shared_ptr<Stream>>)> done) {
  auto impl = impl_->c;
  ConnImpl& c = *impl;
  std::lock_guard l(c.mu);
  // Weakly: the waiter lives in the connection.
  c.onIncoming = [weak = std::weak_ptr<ConnImpl>(impl), done = std::move(done)](Error err) {
    auto impl = weak.lock();
    if (!impl) return done(Fail(ErrClosed));
    int64_t id = 0;
    {
      std::lock_guard l(impl->mu);
      // The deadline, or the end, may come with a stream already there.
      if (!impl->incoming.empty()) {
        id = impl->incoming.front();
        impl->incoming.pop_front();
        err = {};
      } else if (!err) {
        err = impl->dead;
      }
    }
    if (err) return done(Fail(err));
    done(std::make_shared<Stream>(std::make_shared<Stream::Impl>(Stream::Impl{impl, id})));
  };
  if (!c.acceptTimer) c.acceptTimer = std::make_unique<asio::steady_timer>(c.ep->io());
  // Setting a new expiry cancels a wait left from an earlier call, whose handler then gets an
  // error code and returns without touching the new waiter.
  c.acceptTimer->expires_at(deadline);
  c.acceptTimer->async_wait(
      [weak = std::weak_ptr<ConnImpl>(impl)](const boost::system::error_code& ec) {
        auto c = weak.lock();
        if (ec || !c) return;
        std::function<void(Error)> late;
        {
          std::lock_guard l(c->mu);
          // Taken out under the lock so that it cannot be run again from here, then called after
          // the unlock, since the callback locks the same mutex.
          late = std::exchange(c->onIncoming, nullptr);
        }
        if (late) late(ErrTimeout);
      });
  c.WakeLocked();
}

void Conn::CloseWithError(uint64_t code, std::string_view reason) {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  c.CloseLocked(code, reason, true);
}

std::optional<CloseInfo> Conn::Closed() const {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  if (!c.dead) return std::nullopt;
  // closeInfo is itself optional, so an empty result can also come from a dead connection that has
  // no close details recorded.
  return c.closeInfo;
}

Result<std::string> Conn::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                               size_t length) const {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  if (!c.handshakeDone) return Fail("tls: handshake not complete");
  std::string out(length, '\0');
  // Both ends derive the same bytes from the same label, context and length, which lets them tie
  // other data to this TLS session.
  const int rv = gnutls_prf_rfc5705(c.tls, label.size(), label.data(), context.size(),
                                    context.data(), length, out.data());
  if (rv < 0) return Fail(fmt::format("tls: exporter: {}", gnutls_strerror(rv)));
  return out;
}

std::string Conn::NegotiatedProtocol() const {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  return c.NegotiatedLocked();
}

std::string Conn::PeerCertificate() const {
  ConnImpl& c = *impl_->c;
  std::lock_guard l(c.mu);
  unsigned n = 0;
  // The list belongs to the session, so the first entry, the peer's own certificate in DER form,
  // is copied out under the lock.
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c.tls, &n);
  if (!certs || n == 0) return "";
  return std::string(reinterpret_cast<const char*>(certs[0].data), certs[0].size);
}

std::string Conn::RemoteAddr() const { return detail::Text(impl_->c->remote); }
const std::shared_ptr<platform::net::Loop>& Conn::Loop() const { return impl_->c->ep->loop(); }
std::string Conn::LocalAddr() const { return detail::Text(impl_->c->local); }

Result<std::shared_ptr<Conn>> Dial(std::string_view ip, uint16_t port, const Config& config,
                                   Clock::time_point deadline) {
  auto remote = Address(ip, port);
  if (!remote) return Fail(remote.error());
  auto ep = std::make_shared<Endpoint>(config.loop);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (Error err = ep->Open(any, &*remote)) return Fail(err);
  ep->Start();
  auto made = ConnImpl::Client(ep, *remote, config, deadline);
  if (!made) {
    // No Conn exists yet whose destructor would do this.
    ep->Shutdown();
    return Fail(made.error());
  }
  // Made before the wait, so an early return closes the connection and shuts the endpoint down
  // through ~Conn. The lock is declared later and thus released first; the other way round, ~Conn
  // would block on the mutex.
  auto conn = std::make_shared<Conn>(std::make_shared<Conn::Impl>(Conn::Impl{*made}));
  ConnImpl& c = **made;
  std::unique_lock l(c.mu);
  const bool done = WaitUntil(l, c, deadline, [&] { return c.announced || bool(c.dead); });
  // Tested before the timeout, so a failed handshake reports its own cause.
  if (c.dead) return Fail(c.dead);
  if (!done) {
    c.CloseLocked(NGTCP2_NO_ERROR, "", false);
    return Fail(ErrHandshakeTimeout);
  }
  return conn;
}

// Listeners.

struct Listener::Impl {
  std::shared_ptr<detail::Accepts> accepts;
  std::vector<std::shared_ptr<Endpoint>> eps;  // the first one's port is every one's
};

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view ip, uint16_t port,
                                                   const Config& config) {
  auto local = Address(ip, port);
  if (!local) return Fail(local.error());
  auto impl = std::make_shared<Impl>();
  impl->accepts = std::make_shared<detail::Accepts>();
  std::vector<std::shared_ptr<platform::net::Loop>> loops{config.loop};
  loops.insert(loops.end(), config.moreLoops.begin(), config.moreLoops.end());
  for (auto& loop : loops) {
    auto ep = std::make_shared<Endpoint>(loop);
    ep->server = true;
    ep->config = config;
    ep->accepts = impl->accepts;
    int rv = gnutls_certificate_allocate_credentials(&ep->cred);
    if (rv >= 0) {
      // Points into the endpoint's own copy of the config, as GnuTLS wants non-const pointers and
      // config is const.
      const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(ep->config.certPem.data()),
                                static_cast<unsigned>(ep->config.certPem.size())};
      const gnutls_datum_t key{reinterpret_cast<unsigned char*>(ep->config.keyPem.data()),
                               static_cast<unsigned>(ep->config.keyPem.size())};
      rv = gnutls_certificate_set_x509_key_mem(ep->cred, &cert, &key, GNUTLS_X509_FMT_PEM);
    }
    if (rv < 0) return Fail(fmt::format("tls: certificate: {}", gnutls_strerror(rv)));
    // The sockets after the first take the port it was given.
    if (!impl->eps.empty()) local->sin_port = impl->eps.front()->local().sin_port;
    // The last argument is true only with several loops, when more than one socket binds the same
    // address and port.
    if (Error err = ep->Open(*local, nullptr, loops.size() > 1)) return Fail(err);
    impl->eps.push_back(std::move(ep));
  }
  {
    std::lock_guard l(impl->accepts->mu);
    // Set once all sockets are open and before the endpoints start, so none of them runs while the
    // queue still counts as closed.
    impl->accepts->listening = true;
  }
  for (auto& ep : impl->eps) ep->Start();
  return std::make_unique<Listener>(std::move(impl));
}

Result<std::shared_ptr<Conn>> Listener::Accept(std::optional<Clock::time_point> deadline) {
  detail::Accepts& a = *impl_->accepts;
  std::unique_lock l(a.mu);
  auto ready = [&] { return !a.ready.empty() || !a.listening; };
  while (!ready()) {
    if (!deadline) {
      a.cv.wait(l);
    } else if (a.cv.wait_until(l, *deadline) == std::cv_status::timeout && !ready()) {
      return Fail(ErrTimeout);
    }
  }
  // A closed listener goes before queued connections: unlike AcceptStream, this hands out nothing
  // that is left in the queue.
  if (!a.listening) return Fail(ErrClosed);
  auto c = std::move(a.ready.front());
  a.ready.pop_front();
  return std::make_shared<Conn>(std::make_shared<Conn::Impl>(Conn::Impl{std::move(c)}));
}

void Listener::Close() {
  // The destructor comes here again after an explicit Close, so Endpoint::Shutdown has to bear a
  // second call.
  for (auto& ep : impl_->eps) ep->Shutdown();
}

// The first endpoint exists after a successful Listen, because the list of loops starts with
// config.loop.
uint16_t Listener::Port() const { return ntohs(impl_->eps.front()->local().sin_port); }
std::string Listener::Addr() const { return detail::Text(impl_->eps.front()->local()); }

}  // namespace platform::quic
