#pragma once

// The connection machinery behind quic.h. One endpoint is one UDP socket on one Asio loop, a
// thread of its own or a loop it was given: the loop receives every datagram, hands it to the
// connection its connection id names, and fires each connection's timer. Callers' threads drive
// their own connection too (writes, reads that free window), under the connection's lock; both
// send with plain sendto. Lock order: a connection's lock before its endpoint's.

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>

#include "platform/net/loop.h"
#include "platform/quic/quic.h"

namespace platform::quic::detail {

namespace asio = boost::asio;

inline constexpr size_t kCidLen = 18;

uint64_t Now();  // the connections' clock, in nanoseconds
Clock::time_point FromStamp(uint64_t ts);
void Random(uint8_t* dest, size_t len);
std::string Text(const sockaddr_in& a);

struct ConnImpl;

// Bytes written to a stream, kept until the peer has acknowledged them: a writer's buffer that
// it shares, or a copy.
struct Chunk {
  std::string_view bytes;
  std::shared_ptr<const void> keep;  // holds bytes
  // A copy of bytes.
  static Chunk Copy(std::string_view bytes) {
    auto own = std::make_shared<const std::string>(bytes);
    return {*own, std::move(own)};
  }
};

struct StreamState {
  int64_t id = 0;
  // Received, not yet read.
  std::string recv;
  size_t recvPos = 0;
  // recv's first bytes are a reader's own, lent to receive onto (Stream::TakeNow); recvPos is
  // past them.
  size_t lent = 0;
  bool fin = false;                 // the peer ended its direction
  platform::error::Error reset;     // the peer reset its direction
  platform::error::Error writeErr;  // the peer stopped ours
  // Written: chunks from offset base on, acknowledged up to acked, handed over up to submitted.
  std::deque<Chunk> chunks;
  // Adds bytes written, to be sent from end on.
  void Add(Chunk c) {
    end += c.bytes.size();
    chunks.push_back(std::move(c));
  }
  uint64_t base = 0, acked = 0, submitted = 0, end = 0;
  bool finQueued = false, finSent = false;
  std::optional<Clock::time_point> deadline;
  // The loop's waiters (Stream's Async calls): one of each at most, posted to the loop once
  // their condition holds.
  std::function<void()> onReadable;
  std::function<void(platform::error::Error)> onWritten;
  uint64_t writtenAt = 0;  // onWritten's: submitted up to here
};

// A listener's connections whose handshakes completed, from every socket it listens on.
struct Accepts {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<ConnImpl>> ready;  // guarded by mu
  std::atomic<bool> listening{false};           // written under mu
};

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // On loop, or on a thread of its own when there is none.
  explicit Endpoint(std::shared_ptr<platform::net::Loop> loop = nullptr);
  ~Endpoint();

  // reusePort: one of several sockets of a listener on the same port.
  platform::error::Error Open(const sockaddr_in& local, const sockaddr_in* remote,
                              bool reusePort = false);
  void Start();
  // Ends every connection, stops the loop and closes the socket.
  void Shutdown();

  void Send(const sockaddr_in& to, const uint8_t* data, size_t len);
  void AddCid(const std::string& cid, const std::shared_ptr<ConnImpl>& c);
  void RemoveCid(const std::string& cid);
  void Remove(ConnImpl* c);
  // Runs fn on the endpoint's loop, later; dropped once the loop has ended.
  void Post(std::function<void()> fn);

  const sockaddr_in& local() const { return local_; }
  asio::io_context& io() { return io_; }
  // The loop the endpoint was given, else null.
  const std::shared_ptr<platform::net::Loop>& loop() const { return loop_; }

  // Server side.
  bool server = false;
  Config config;
  gnutls_certificate_credentials_t cred = nullptr;
  std::shared_ptr<Accepts> accepts;
  std::mutex mu;
  bool shut = false;  // guarded by mu

 private:
  void Receive();
  void OnReadable();
  void OnDatagram(const uint8_t* data, size_t len, const sockaddr_in& from);
  void CloseSocket();

  std::shared_mutex sockMu_;  // sends against the socket's close
  const std::shared_ptr<platform::net::Loop> loop_;
  std::unique_ptr<asio::io_context> own_;  // without a loop
  asio::io_context& io_;
  asio::ip::udp::socket sock_;
  std::jthread thread_;
  sockaddr_in local_{};
  // guarded by mu
  std::map<std::string, std::shared_ptr<ConnImpl>> byCid_;
  std::set<std::shared_ptr<ConnImpl>> conns_;
};

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  ~ConnImpl();

  // A client connection to remote, or a server one for the client's first packet.
  static platform::error::Result<std::shared_ptr<ConnImpl>> Client(std::shared_ptr<Endpoint> ep,
                                                                   const sockaddr_in& remote,
                                                                   const Config& config,
                                                                   Clock::time_point deadline);
  static platform::error::Result<std::shared_ptr<ConnImpl>> Server(std::shared_ptr<Endpoint> ep,
                                                                   const sockaddr_in& remote,
                                                                   const ngtcp2_pkt_hd& hd);

  // From the endpoint's loop.
  void OnPacket(const uint8_t* data, size_t len, const sockaddr_in& from);
  void OnTimer();
  // Sets the timer to the connection's next expiry; on the endpoint's loop.
  void SetTimer();

  // Under mu.
  void FlushLocked();
  // Posts the loop's waiters whose condition holds now.
  void WakeLocked();
  void DieLocked(platform::error::Error err);
  void CloseLocked(uint64_t code, std::string_view reason, bool application);
  StreamState* Find(int64_t id);
  // Hands out what s has received, as much as fits, and gives the peer as much more window.
  size_t TakeLocked(StreamState& s, std::span<uint8_t> buf);
  // Hands out all that s has received, as Stream::TakeNow does, and lends into to s when s has
  // nothing.
  size_t TakeAllLocked(StreamState& s, std::string& into);
  void LendLocked(StreamState& s, std::string& into);
  std::string NegotiatedLocked() const;

  std::shared_ptr<Endpoint> ep;
  bool server = false;
  std::vector<std::string> alpn;

  mutable std::mutex mu;
  std::condition_variable cv;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t ownCred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_in local{}, remote{};
  std::map<int64_t, StreamState> streams;
  std::deque<int64_t> incoming;  // opened by the peer, not yet accepted
  // The loop's waiter for the next of them (Conn::AsyncAcceptStream), told of one or of the
  // connection's end, and its deadline's timer.
  std::function<void(platform::error::Error)> onIncoming;
  std::unique_ptr<asio::steady_timer> acceptTimer;
  std::set<std::string> cids;  // registered with the endpoint
  bool handshakeDone = false;
  bool announced = false;  // handed to the listener's queue
  platform::error::Error dead;
  std::optional<CloseInfo> closeInfo;
  // The connection's next expiry, and what its timer is set to (or will be, once a re-arm
  // posted to the loop has run): the timer moves only for an expiry earlier than that, and one
  // that fires early finds nothing due and is set again.
  std::atomic<uint64_t> expiry{UINT64_MAX};
  std::atomic<uint64_t> armedAt{UINT64_MAX};
  std::unique_ptr<asio::steady_timer> timer;  // on the endpoint's loop
};

}  // namespace platform::quic::detail
