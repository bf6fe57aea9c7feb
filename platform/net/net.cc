/*
 * Puts blocking, deadline-bound TCP calls and loop-driven asynchronous ones over the same
 * non-blocking sockets. A blocking call tries the system call first, sleeps in poll through WaitFd
 * only when the socket would block, then tries again. Closing sets a flag and shuts the socket
 * down; sleeping calls wake, see the flag and report ErrClosed in place of the socket's own error.
 * A connection's descriptor is released with its object, a listener's once it is closed and its
 * last pending accept has left.
 */
#include "platform/net/net.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/net/loop.h"

namespace platform::net {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;
namespace asio = boost::asio;
using asio::ip::tcp;

const Error ErrEndOfStream = Error::New("EOF");
const Error ErrUnexpectedEnd = Error::New("unexpected EOF");
const Error ErrClosed = Error::New("use of closed network connection");
const Error ErrReset = Error::New("connection reset by peer");
const Error ErrAborted = Error::New("connection aborted");
const Error ErrTimeout = Error::New("i/o timeout");

namespace {

// The largest value stands for no deadline, so taking the smaller of two deadlines needs no
// special case.
constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

// Sockets made on no loop are only ever used with blocking calls of our own, so their context is
// never run: it only owns their registrations, and one serves the whole process.
asio::io_context& Context() {
  // Allocated once and not deleted, so sockets that outlive static destruction still have a
  // context to unregister from.
  static asio::io_context* ctx = new asio::io_context(1);
  return *ctx;
}

asio::io_context& ContextOf(const std::shared_ptr<Loop>& loop) {
  return loop ? loop->context() : Context();
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Ends that callers tell apart come back as the shared Error values; the rest carry only text.
Error FromCode(const boost::system::error_code& ec) {
  static const Error brokenPipe = Error::New("broken pipe");
  if (ec == asio::error::connection_reset) return ErrReset;
  if (ec == asio::error::connection_aborted) return ErrAborted;
  if (ec == asio::error::broken_pipe) return brokenPipe;
  if (ec == asio::error::eof) return ErrEndOfStream;
  // The system's text in the lower case that network errors are written in elsewhere.
  std::string text = ec.message();
  // Only the first letter changes: "Connection refused" becomes "connection refused".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error::New(std::move(text));
}

Error FromErrno(int e) {
  return FromCode(boost::system::error_code(e, asio::error::get_system_category()));
}

int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits until fd shows one of events or the deadline passes.
Error WaitFd(int fd, short events, int64_t deadlineNs) {
  for (;;) {
    int timeoutMs = -1;
    if (deadlineNs != kNoDeadline) {
      const int64_t left = deadlineNs - ToNs(Clock::now());
      if (left <= 0) return ErrTimeout;
      // Rounded up, since 1 ns left would otherwise become a 0 ms timeout and the loop would spin
      // until the deadline. The cap of 1 << 30 ms, about 12 days, keeps the value within an int; a
      // longer wait goes round again.
      timeoutMs = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, 1 << 30));
    }
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r > 0) return {};
    // A poll that timed out or was interrupted falls through to the top, where the clock decides
    // whether the deadline has passed.
    if (r < 0 && errno != EINTR) return FromErrno(errno);
  }
}

std::string Text(const tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

Result<asio::ip::address_v4> ParseV4(std::string_view ip) {
  if (ip.empty()) return asio::ip::address_v4::any();
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(std::string(ip), ec);
  if (ec) return Fail(Error::New("address " + std::string(ip) + ": not an IPv4 address"));
  return a;
}

}  // namespace

// The socket together with the state that blocking calls share across threads. closed and deadline
// are atomic because Close and SetDeadline may run while another thread reads or writes.
struct Conn::Impl {
  Impl(tcp::socket s, std::shared_ptr<Loop> on) : loop(std::move(on)), sock(std::move(s)) {
    boost::system::error_code ec;
    // Makes read_some and write_some return would_block instead of waiting inside the library,
    // which would ignore the deadline.
    sock.non_blocking(true, ec);
    sock.set_option(tcp::no_delay(true), ec);
    // Addresses are taken now because the socket may no longer give them once the connection has
    // ended. If the lookup fails, the text stays empty.
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote = Text(r);
    auto l = sock.local_endpoint(ec);
    if (!ec) local = Text(l);
  }
  // After a wake-up or a failure: a close here wins over whatever the socket reports.
  Error Failed(const Error& err) const { return closed.load() ? ErrClosed : err; }
  template <class Op>
  Result<size_t> NoWait(Op op);

  // First, so that it goes after the socket.
  std::shared_ptr<Loop> loop;
  tcp::socket sock;
  std::atomic<int64_t> deadline{kNoDeadline};
  std::atomic<bool> closed{false};
  std::string remote, local;
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
Conn::~Conn() = default;

// The read comes before the wait, so bytes already there are returned even when the deadline has
// passed. An empty buf gives 0 without looking at the socket or the closed flag.
Result<size_t> Conn::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (impl_->closed.load()) return Fail(ErrClosed);
    boost::system::error_code ec;
    size_t n = impl_->sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!ec) return n;
    if (ec == asio::error::interrupted) continue;
    if (!WouldBlock(ec)) return Fail(impl_->Failed(FromCode(ec)));
    if (Error err = WaitFd(impl_->sock.native_handle(), POLLIN, impl_->deadline.load())) {
      return Fail(impl_->Failed(err));
    }
  }
}

// Turns an end of stream after the first byte into ErrUnexpectedEnd: with 3 of 4 bytes read it
// returns that, with none read ErrEndOfStream. On failure the bytes read so far are in buf, but
// their count is not reported.
Error Conn::ReadExact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadSome(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error() == ErrEndOfStream) return ErrUnexpectedEnd;
      return n.error();
    }
    got += *n;
  }
  return {};
}

Error Conn::WriteAll(std::string_view bytes) { return WriteUntil(bytes, kNoDeadline); }

Error Conn::WriteAll(std::string_view bytes, Clock::time_point deadline) {
  return WriteUntil(bytes, ToNs(deadline));
}

// Shared by both WriteAll forms. Deadlines count only when the socket is full, so a write that
// finds room succeeds after them. With no bytes to write it succeeds even on a closed connection.
Error Conn::WriteUntil(std::string_view bytes, int64_t deadlineNs) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (impl_->closed.load()) return ErrClosed;
    boost::system::error_code ec;
    size_t n = impl_->sock.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), ec);
    done += n;
    if (!ec || ec == asio::error::interrupted) continue;
    if (!WouldBlock(ec)) return impl_->Failed(FromCode(ec));
    // Read afresh for each wait, so a SetDeadline made meanwhile takes effect at the next one.
    const int64_t until = std::min(impl_->deadline.load(), deadlineNs);
    if (Error err = WaitFd(impl_->sock.native_handle(), POLLOUT, until)) {
      return impl_->Failed(err);
    }
  }
  return {};
}

// One call of op that does not wait: 0 when the socket would.
template <class Op>
Result<size_t> Conn::Impl::NoWait(Op op) {
  for (;;) {
    if (closed.load()) return Fail(ErrClosed);
    boost::system::error_code ec;
    size_t n = op(ec);
    if (!ec) return n;
    if (ec == asio::error::interrupted) continue;
    if (WouldBlock(ec)) return 0;
    return Fail(Failed(FromCode(ec)));
  }
}

Result<size_t> Conn::WriteNow(std::string_view bytes) {
  return impl_->NoWait([&](boost::system::error_code& ec) {
    return impl_->sock.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  });
}

void Conn::SetDeadline(std::optional<Clock::time_point> at) {
  // A call already asleep in WaitFd keeps the deadline it was given; this does not wake it.
  impl_->deadline = at ? ToNs(*at) : kNoDeadline;
}

void Conn::Close() {
  // The flag goes up before the shutdown, so a call woken by it finds closed set and returns
  // ErrClosed. The exchange lets only the first Close go on.
  if (impl_->closed.exchange(true)) return;
  // Shutting down, not closing, wakes the calls that wait on the descriptor and keeps its
  // number from being reused under them; the descriptor goes with the object.
  ::shutdown(impl_->sock.native_handle(), SHUT_RDWR);
}

// Leaves closed unset, so reads carry on and a later write fails with the socket's own error, not
// ErrClosed.
void Conn::CloseWrite() { ::shutdown(impl_->sock.native_handle(), SHUT_WR); }

std::string Conn::RemoteAddr() const { return impl_->remote; }
std::string Conn::LocalAddr() const { return impl_->local; }

const std::shared_ptr<Loop>& Conn::loop() const { return impl_->loop; }

// done runs on failure as on success, and the error code is dropped because the following ReadNow
// meets the same state.
void Conn::AsyncWaitReadable(std::function<void()> done) {
  impl_->sock.async_wait(tcp::socket::wait_read,
                         [done = std::move(done)](const boost::system::error_code&) { done(); });
}

Result<size_t> Conn::ReadNow(std::span<uint8_t> buf) {
  return impl_->NoWait([&](boost::system::error_code& ec) {
    return impl_->sock.read_some(asio::buffer(buf.data(), buf.size()), ec);
  });
}

void Conn::AsyncWrite(std::span<const std::string_view> pieces, std::function<void(Error)> done) {
  if (impl_->closed.load()) {
    // Posted, not called, so that done runs on the loop and not inside the caller's AsyncWrite.
    asio::post(impl_->sock.get_executor(), [done = std::move(done)] { done(ErrClosed); });
    return;
  }
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(pieces.size());
  // Only pointers and lengths are copied: the bytes must stay in place until done, the array of
  // views need not.
  for (auto p : pieces) bufs.emplace_back(p.data(), p.size());
  asio::async_write(
      impl_->sock, std::move(bufs),
      [impl = impl_.get(), done = std::move(done)](const boost::system::error_code& ec, size_t) {
        done(ec ? impl->Failed(FromCode(ec)) : Error());
      });
}

// Starts the connect without blocking and waits in WaitFd, which is what makes the timeout hold.
// On a failure return the local socket's destructor closes the descriptor.
Result<std::unique_ptr<Conn>> Dial(std::string_view ip, uint16_t port, Clock::duration timeout,
                                   std::shared_ptr<Loop> loop) {
  const std::string where = "dial tcp " + std::string(ip) + ":" + std::to_string(port);
  auto addr = ParseV4(ip);
  if (!addr) return Fail(platform::error::Wrap(where, addr.error()));
  tcp::endpoint ep(*addr, port);
  tcp::socket s(ContextOf(loop));
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (!ec) s.native_non_blocking(true, ec);
  if (ec) return Fail(platform::error::Wrap(where, FromCode(ec)));
  const int fd = s.native_handle();
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS) return Fail(platform::error::Wrap(where, FromErrno(errno)));
    if (Error err = WaitFd(fd, POLLOUT, ToNs(Clock::now() + timeout))) {
      return Fail(platform::error::Wrap(where, err));
    }
    // Writable means only that the attempt has finished; SO_ERROR tells how, for example with a
    // refused connection.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return Fail(platform::error::Wrap(where, FromErrno(soErr)));
  }
  return std::make_unique<Conn>(std::make_unique<Conn::Impl>(std::move(s), std::move(loop)));
}

// Counts the accepts under way so that the descriptor is not closed, and its number reused, while
// one of them still waits on it.
struct Listener::Impl {
  Impl(tcp::acceptor a, std::shared_ptr<Loop> on) : loop(std::move(on)), acceptor(std::move(a)) {}
  std::shared_ptr<Loop> loop;
  tcp::acceptor acceptor;
  int fd = -1;
  uint16_t port = 0;
  std::string addr;
  std::mutex mu;
  bool closed = false;  // guarded by mu
  int accepting = 0;    // guarded by mu
  // The caller holds mu. With two Accepts waiting at Close, the count goes 2, 1, 0 and the second
  // to leave closes the socket; is_open keeps that to one time.
  void CloseIfIdleLocked() {
    if (closed && accepting == 0 && acceptor.is_open()) {
      boost::system::error_code ec;
      acceptor.close(ec);
    }
  }
};

Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view ip, uint16_t port,
                                                   std::shared_ptr<Loop> loop) {
  const std::string where = "listen tcp4 " + std::string(ip) + ":" + std::to_string(port);
  auto addr = ParseV4(ip);
  if (!addr) return Fail(platform::error::Wrap(where, addr.error()));
  tcp::acceptor a(ContextOf(loop));
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  // Must precede bind to have effect; it allows a port whose old connections linger in TIME_WAIT
  // to be bound again.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(*addr, port), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) return Fail(platform::error::Wrap(where, FromCode(ec)));
  auto impl = std::make_unique<Impl>(std::move(a), std::move(loop));
  impl->fd = impl->acceptor.native_handle();
  // Asked of the socket because port 0 lets the system choose, and callers need the real number.
  auto local = impl->acceptor.local_endpoint(ec);
  impl->port = local.port();
  impl->addr = Text(local);
  return std::make_unique<Listener>(std::move(impl));
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }

Result<std::unique_ptr<Conn>> Listener::Accept(std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return Fail(ErrClosed);
    impl_->accepting++;
  }
  // Gives the count back on every way out of the loop, and closes the socket if this was the last
  // one out.
  struct Leave {
    Impl& i;
    ~Leave() {
      std::lock_guard l(i.mu);
      i.accepting--;
      i.CloseIfIdleLocked();
    }
  } leave{*impl_};
  auto closed = [&] {
    std::lock_guard l(impl_->mu);
    return impl_->closed;
  };
  const int64_t dl = deadline ? ToNs(*deadline) : kNoDeadline;
  for (;;) {
    if (closed()) return Fail(ErrClosed);
    // Uses the process-wide context even when the listener has a loop, so connections from the
    // blocking Accept have a null loop().
    tcp::socket s(Context());
    boost::system::error_code ec;
    impl_->acceptor.accept(s, ec);
    if (!ec) return std::make_unique<Conn>(std::make_unique<Conn::Impl>(std::move(s), nullptr));
    // The peer gave up before being accepted; that says nothing about the listener, so the next
    // connection is tried.
    if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
    if (!WouldBlock(ec)) return Fail(closed() ? ErrClosed : FromCode(ec));
    if (Error err = WaitFd(impl_->fd, POLLIN, dl)) return Fail(closed() ? ErrClosed : err);
  }
}

void Listener::AsyncAccept(std::shared_ptr<Loop> into,
                           std::function<void(Result<std::unique_ptr<Conn>>)> done) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) {
      // post does not run done inside this call, where mu is still held.
      asio::post(impl_->acceptor.get_executor(),
                 [done = std::move(done)] { done(Fail(ErrClosed)); });
      return;
    }
    // Counted as a blocked Accept is: the last one out closes the socket, on the loop.
    impl_->accepting++;
  }
  // Taken before into is moved into the handler, which then keeps the loop alive until the accept
  // ends.
  asio::io_context& ctx = into->context();
  impl_->acceptor.async_accept(
      ctx, [impl = impl_.get(), into = std::move(into), done = std::move(done)](
               const boost::system::error_code& ec, tcp::socket s) mutable {
        // mu is released before done runs, since done may call AsyncAccept again and that locks
        // it.
        bool closed;
        {
          std::lock_guard l(impl->mu);
          impl->accepting--;
          closed = impl->closed;
          impl->CloseIfIdleLocked();
        }
        if (!ec) {
          done(std::make_unique<Conn>(std::make_unique<Conn::Impl>(std::move(s), std::move(into))));
        } else {
          done(Fail(closed || ec == asio::error::operation_aborted ? ErrClosed : FromCode(ec)));
        }
      });
}

void Listener::Close() {
  std::lock_guard l(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  // Shutting the listening socket down stops it listening and wakes the waiting Accepts; the
  // last of them closes it.
  ::shutdown(impl_->fd, SHUT_RDWR);
  // With no accept under way nobody else would close the socket, so it happens here.
  impl_->CloseIfIdleLocked();
}

uint16_t Listener::Port() const { return impl_->port; }
const std::shared_ptr<Loop>& Listener::loop() const { return impl_->loop; }
std::string Listener::Addr() const { return impl_->addr; }

// Splits at the last colon, so "::1:80" gives host "::1" and port 80. The host is not checked and
// may be empty.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("address " + std::string(addr) + ": missing port in address");
  }
  std::string_view p = addr.substr(colon + 1);
  uint32_t port = 0;
  // Five digits reach at most 99999, which fits the 32-bit sum, so 70000 is caught by the range
  // check below and not lost to overflow.
  bool ok = !p.empty() && p.size() <= 5;
  for (char c : p) {
    ok = ok && c >= '0' && c <= '9';
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) return Fail("address " + std::string(addr) + ": invalid port");
  return std::pair<std::string, uint16_t>{std::string(addr.substr(0, colon)), port};
}

}  // namespace platform::net
