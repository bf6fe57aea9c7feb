#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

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

Endpoint::Endpoint() : sock_(io_), timer_(io_) {}

Endpoint::~Endpoint() {
  Shutdown();
  if (cred) gnutls_certificate_free_credentials(cred);
}

Error Endpoint::Open(const sockaddr_in& local, const sockaddr_in* remote) {
  boost::system::error_code ec;
  sock_.open(asio::ip::udp::v4(), ec);
  if (!ec) sock_.bind(ToEndpoint(local), ec);
  // A client's socket takes the peer's datagrams only, and learns its own address.
  if (!ec && remote) sock_.connect(ToEndpoint(*remote), ec);
  if (ec) return Error::New(ec.message());
  local_ = FromEndpoint(sock_.local_endpoint(ec));
  sock_.non_blocking(true, ec);
  return {};
}

void Endpoint::Start() {
  Receive();
  thread_ = std::jthread([this] { io_.run(); });
}

void Endpoint::Receive() {
  sock_.async_receive_from(asio::buffer(buf_), from_,
                           [this](const boost::system::error_code& ec, size_t n) {
                             if (ec == asio::error::operation_aborted || !sock_.is_open()) return;
                             // Other errors (an ICMP "unreachable" for an earlier datagram) end
                             // nothing: the connections' timers judge the path.
                             if (!ec && from_.address().is_v4()) {
                               OnDatagram(buf_, n, FromEndpoint(from_));
                             }
                             Arm();
                             Receive();
                           });
}

void Endpoint::OnDatagram(const uint8_t* data, size_t len, const sockaddr_in& from) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
  std::shared_ptr<ConnImpl> c;
  {
    std::lock_guard l(mu);
    if (auto it = byCid_.find(key); it != byCid_.end()) c = it->second;
    if (!c && (!server || !listening)) return;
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

void Endpoint::Arm() {
  uint64_t m = UINT64_MAX;
  {
    std::lock_guard l(mu);
    for (const auto& c : conns_) m = std::min(m, c->Expiry());
  }
  armedAt_ = m;
  if (m == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(FromStamp(m));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) OnTimer();
  });
}

void Endpoint::OnTimer() {
  const uint64_t now = Now();
  std::vector<std::shared_ptr<ConnImpl>> due;
  {
    std::lock_guard l(mu);
    for (const auto& c : conns_) {
      if (c->Expiry() <= now) due.push_back(c);
    }
  }
  for (auto& c : due) c->OnTimer();
  Arm();
}

void Endpoint::Kick(uint64_t expiry) {
  if (expiry >= armedAt_.load()) return;
  armedAt_ = expiry;
  asio::post(io_, [this] { Arm(); });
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
    listening = false;
    all.assign(conns_.begin(), conns_.end());
    ready.clear();
  }
  readyCv.notify_all();
  for (auto& c : all) {
    std::lock_guard l(c->mu);
    c->CloseLocked(0, "", true);
  }
  io_.stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  {
    std::unique_lock l(sockMu_);
    boost::system::error_code ec;
    sock_.close(ec);
  }
  std::lock_guard l(mu);
  conns_.clear();
  byCid_.clear();
}

}  // namespace platform::quic::detail
