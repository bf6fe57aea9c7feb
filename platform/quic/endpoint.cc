#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cstring>
#include <future>

#include "platform/quic/internal.h"

namespace platform::quic::detail {

using platform::error::Error;

uint64_t Now() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

Clock::time_point FromStamp(uint64_t ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(ts))));
}

void Random(uint8_t* dest, size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) std::abort();  // no randomness: no QUIC
}

std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

namespace {

asio::ip::udp::endpoint ToEndpoint(const sockaddr_in& a) {
  return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

sockaddr_in FromEndpoint(const asio::ip::udp::endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return a;
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<platform::net::Loop> loop)
    : loop_(std::move(loop)),
      own_(loop_ ? nullptr : std::make_unique<asio::io_context>(1)),
      io_(loop_ ? loop_->context() : *own_),
      sock_(io_) {}

Endpoint::~Endpoint() {
  Shutdown();
  if (cred) gnutls_certificate_free_credentials(cred);
}

Error Endpoint::Open(const sockaddr_in& local, const sockaddr_in* remote, bool reusePort) {
  boost::system::error_code ec;
  sock_.open(asio::ip::udp::v4(), ec);
  if (!ec && reusePort) {
    // The system keeps each peer's datagrams to one of the sockets that share the port.
    const int on = 1;
    if (::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      return Error::New(fmt::format("quic: SO_REUSEPORT: {}", std::strerror(errno)));
    }
  }
  if (!ec) sock_.bind(ToEndpoint(local), ec);
  // A client's socket takes the peer's datagrams only, and learns its own address.
  if (!ec && remote) sock_.connect(ToEndpoint(*remote), ec);
  if (ec) return Error::New(ec.message());
  local_ = FromEndpoint(sock_.local_endpoint(ec));
  sock_.non_blocking(true, ec);
  return {};
}

void Endpoint::Start() {
  if (loop_) {
    Post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Receive();
    });
    return;
  }
  Receive();
  thread_ = std::jthread([this] { io_.run(); });
}

void Endpoint::Post(std::function<void()> fn) {
  // Straight to the context, not through Loop::Post, which drops work at once on a stopped
  // loop: a stream's waiters hold their owners, which may hold the connection, and dropped
  // here they would go under the connection's lock. Queued, they go with the context's queue.
  asio::post(io_, std::move(fn));
}

void Endpoint::Receive() {
  // The handlers hold the endpoint weakly: its owners close it, and a queued handler must not
  // keep it, or its loop, alive.
  sock_.async_wait(asio::ip::udp::socket::wait_read,
                   [weak = weak_from_this()](const boost::system::error_code& ec) {
                     auto self = weak.lock();
                     if (!self || ec == asio::error::operation_aborted) return;
                     self->OnReadable();
                   });
}

void Endpoint::OnReadable() {
  // Datagrams land in one buffer per loop thread, so that an endpoint waiting for its next
  // one holds none; a turn takes a bounded number, then the loop's other work goes first.
  constexpr int kPerTurn = 64;
  thread_local std::unique_ptr<uint8_t[]> buf;
  constexpr size_t kSize = 65536;
  if (!buf) buf = std::make_unique_for_overwrite<uint8_t[]>(kSize);
  {
    std::shared_lock l(sockMu_);
    if (!sock_.is_open()) return;
    for (int i = 0; i < kPerTurn; i++) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(sock_.native_handle(), buf.get(), kSize, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Other errors (an ICMP "unreachable" for an earlier datagram) end nothing: the
        // connections' timers judge the path.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;
      }
      if (from.sin_family != AF_INET) continue;
      l.unlock();
      OnDatagram(buf.get(), static_cast<size_t>(n), from);
      l.lock();
      if (!sock_.is_open()) return;
    }
  }
  Receive();
}

void Endpoint::OnDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard l(mu);
    if (auto it = byCid_.find(key); it != byCid_.end()) c = it->second;
    if (!c && (!server || !accepts->listening.load())) return;
  }
  if (!c) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto made = ConnImpl::Server(shared_from_this(), from, hd);
    if (!made) return;
    c = std::move(*made);
  }
  c->OnPacket(data, len, from);
}

void Endpoint::CloseSocket() {
  std::unique_lock l(sockMu_);
  boost::system::error_code ec;
  sock_.close(ec);
}

void Endpoint::Send(const sockaddr_in& to, const uint8_t* data, size_t len) {
  std::shared_lock l(sockMu_);
  if (!sock_.is_open()) return;
  // A full send buffer drops the datagram, as the network might: the connection resends.
  (void)::sendto(sock_.native_handle(), data, len, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void Endpoint::AddCid(const std::string& cid, const std::shared_ptr<ConnImpl>& c) {
  std::lock_guard l(mu);
  if (shut) return;
  byCid_[cid] = c;
  conns_.insert(c);
}

void Endpoint::RemoveCid(const std::string& cid) {
  std::lock_guard l(mu);
  byCid_.erase(cid);
}

void Endpoint::Remove(ConnImpl* c) {
  std::lock_guard l(mu);
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      conns_.erase(it);
      break;
    }
  }
}

void Endpoint::Shutdown() {
  std::vector<std::shared_ptr<ConnImpl>> all;
  {
    std::lock_guard l(mu);
    if (shut) return;
    shut = true;
    all.assign(conns_.begin(), conns_.end());
  }
  if (accepts) {
    {
      std::lock_guard l(accepts->mu);
      accepts->listening = false;
      accepts->ready.clear();
    }
    accepts->cv.notify_all();
  }
  for (auto& c : all) {
    std::lock_guard l(c->mu);
    c->CloseLocked(0, "", true);
  }
  if (!loop_) {
    io_.stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    CloseSocket();
  } else if (auto self = weak_from_this().lock();
             !self || loop_->InThisThread() || loop_->Ended()) {
    // Without self this is the destructor: no handler can reach the socket any more.
    CloseSocket();
  } else if (!server) {
    // A dialled connection's socket closes on its loop, waited for by nobody: whoever lets the
    // connection go may hold what the loop is waiting for.
    loop_->Post([self] { self->CloseSocket(); });
  } else {
    // A listener's socket closes on its loop, and its port is free once this returns. A loop
    // that ends first runs nothing more, and then it closes here.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    loop_->Post([self, closed] {
      self->CloseSocket();
      closed->set_value();
    });
    while (done.wait_for(std::chrono::milliseconds(20)) == std::future_status::timeout) {
      if (loop_->Ended()) {
        CloseSocket();
        break;
      }
    }
  }
  std::lock_guard l(mu);
  conns_.clear();
  byCid_.clear();
}

}  // namespace platform::quic::detail
