/*
 * Sends one SNTP request over UDP and turns the reply into a clock offset and a round-trip time.
 * Query splits the address, resolves it, sends a 48-byte packet from a connected socket and polls
 * until the queried server answers, the deadline passes or the stop token fires. One steady-clock
 * deadline, taken on entry, covers both the lookup and the wait, while the wall clock supplies the
 * timestamps for the offset. Check judges the reply and does the arithmetic on nanoseconds from
 * NtpToUnixNanos.
 */
#include "platform/ntp/ntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::ntp {

using error::Error;
using error::Fail;
using error::Result;
using namespace std::chrono;

namespace {

constexpr int64_t kUnixFrom1900 = 2208988800;  // seconds from 1900 to 1970
constexpr size_t kPacketSize = 48;

// Closes its descriptor at scope exit. A negative value is skipped, so the result of a failed
// socket() can be wrapped before it is tested; a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string Errno(std::string_view what) {
  return std::string("ntp: ") + std::string(what) + ": " + std::strerror(errno);
}

// Big-endian, as NTP fields are on the wire: p[0] ends up in the top byte.
uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void Store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The outcome of a lookup, shared with its thread, which may outlive the query that waits for it.
struct Lookup {
  // Guards the fields below once the lookup thread runs. The numeric path in Resolve fills them
  // without it, as no thread exists yet.
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  int rc = 0;
  std::vector<sockaddr_storage> addrs;
  // lens[i] is the length of addrs[i]; the two grow together.
  std::vector<socklen_t> lens;
};

Result<std::pair<sockaddr_storage, socklen_t>> Resolve(const std::string& host,
                                                       const std::string& port,
                                                       steady_clock::time_point deadline,
                                                       std::stop_token cancel) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Shared ownership: the detached thread holds its own reference, so it can still store a result
  // after Resolve has returned on a timeout.
  auto lookup = std::make_shared<Lookup>();
  // With AI_NUMERICHOST a name fails here instead of starting a network lookup, so literal
  // addresses need no thread.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    lookup->done = true;
    lookup->addrs.push_back({});
    std::memcpy(&lookup->addrs[0], res->ai_addr, res->ai_addrlen);
    lookup->lens.push_back(res->ai_addrlen);
    freeaddrinfo(res);
  } else {
    // A name: glibc's lookup cannot be bounded or cancelled, so it runs on a thread of its own
    // that may outlive this wait.
    std::thread([lookup, host, port] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_DGRAM;
      addrinfo* r = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &r);
      // Locked only after the blocking getaddrinfo. Held during it, the mutex would keep the
      // waiter from returning at its deadline.
      std::lock_guard l(lookup->mu);
      lookup->rc = rc;
      for (addrinfo* a = r; rc == 0 && a != nullptr; a = a->ai_next) {
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        lookup->addrs.push_back(s);
        lookup->lens.push_back(a->ai_addrlen);
      }
      if (r) freeaddrinfo(r);
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
    std::unique_lock l(lookup->mu);
    // Returns the predicate's value, so a result that arrives together with the deadline or a
    // cancellation still counts. On false the token tells which of the two it was.
    if (!lookup->cv.wait_until(l, cancel, deadline, [&] { return lookup->done; })) {
      if (cancel.stop_requested()) return Fail("ntp: lookup " + host + ": cancelled");
      return Fail("ntp: lookup " + host + ": i/o timeout");
    }
  }
  if (lookup->rc != 0) return Fail("ntp: lookup " + host + ": " + gai_strerror(lookup->rc));
  if (lookup->addrs.empty()) return Fail("ntp: lookup " + host + ": no address");
  return std::pair{lookup->addrs[0], lookup->lens[0]};
}

// Compares family, port and address, not raw bytes, so the other fields of the structures (an IPv6
// scope id, for example) play no part.
bool SameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto& x = reinterpret_cast<const sockaddr_in&>(a);
    auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  return false;
}

int64_t NowNanos() {
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

Result<Response> Check(const uint8_t* p, size_t n, uint64_t sentXmit, int64_t t1, int64_t t4) {
  // Comes first: the reads below go up to byte 47.
  if (n < kPacketSize) return Fail("ntp: short answer");
  int leap = p[0] >> 6, version = p[0] >> 3 & 7, mode = p[0] & 7, stratum = p[1];
  if (mode != 4) return Fail("ntp: answer in mode " + std::to_string(mode));
  if (version != 3 && version != 4)
    return Fail("ntp: answer of version " + std::to_string(version));
  // Tested before the stratum, so a kiss code is reported only from a reply that echoes our
  // timestamp.
  if (Load64(p + 24) != sentXmit) return Fail("ntp: origin timestamp does not match the query");
  if (stratum == 0)
    return Fail("ntp: kiss-o'-death " + std::string(reinterpret_cast<const char*>(p + 12), 4));
  if (stratum > 15) return Fail("ntp: stratum " + std::to_string(stratum));
  if (leap == 3) return Fail("ntp: server clock not synchronised");
  uint64_t rx = Load64(p + 32), tx = Load64(p + 40);
  if (rx == 0 || tx == 0) return Fail("ntp: zero receive or transmit timestamp");
  int64_t t2 = NtpToUnixNanos(rx), t3 = NtpToUnixNanos(tx);
  Response r;
  // Example: server 2000 ms ahead, 10 ms each way, answered at once. With t1 = 0, t2 and t3 are
  // 2010 and t4 is 20, so the offset is (2010 + 1990) / 2 = 2000 ms. Unequal path times would
  // shift it by half their difference.
  r.ClockOffset = nanoseconds(((t2 - t1) + (t3 - t4)) / 2);
  // The server's own time between receiving and sending is taken out; in the same example this is
  // 20 - 0 = 20 ms.
  r.RTT = nanoseconds((t4 - t1) - (t3 - t2));
  r.Stratum = stratum;
  r.Version = version;
  r.Leap = leap;
  return r;
}

}  // namespace

int64_t NtpToUnixNanos(uint64_t ts) {
  int64_t sec = static_cast<int64_t>(ts >> 32);
  // Era 1 begins in 2036: small second counts belong to it.
  if ((ts >> 63) == 0) sec += int64_t{1} << 32;
  // The product stays below 2^62, so it cannot overflow. A fraction of 0x80000000 gives 500000000
  // ns.
  int64_t frac = static_cast<int64_t>((ts & 0xffffffffu) * 1000000000ull >> 32);
  return (sec - kUnixFrom1900) * 1000000000 + frac;
}

uint64_t UnixNanosToNtp(int64_t ns) {
  int64_t sec = ns / 1000000000 + kUnixFrom1900, rem = ns % 1000000000;
  // Division truncates toward zero: -1 ns gives second 0 and remainder -1, which becomes 999999999
  // ns of the second before.
  if (rem < 0) rem += 1000000000, --sec;
  uint64_t frac = (static_cast<uint64_t>(rem) << 32) / 1000000000;
  // The shift drops the era: second 2^32 is stored as 0, and NtpToUnixNanos adds it back because
  // the top bit is clear.
  return static_cast<uint64_t>(sec) << 32 | frac;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp,
                                                          std::string_view defaultPort) {
  std::string host, port(defaultPort);
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return Fail("ntp: bad address " + std::string(hp));
    host = hp.substr(1, close - 1);
    auto rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail("ntp: bad address " + std::string(hp));
      port = rest.substr(1);
    }
  } else if (auto colon = hp.find(':');
             colon != std::string_view::npos && hp.find(':', colon + 1) == std::string_view::npos) {
    // Exactly one colon separates host and port. "host:" leaves an empty port, which is refused
    // below and not replaced by the default.
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
  } else {
    host = hp;  // a bare IPv6 literal has several colons and no port
  }
  if (host.empty() || port.empty()) return Fail("ntp: bad address " + std::string(hp));
  return std::pair{host, port};
}

Result<Response> Query(std::string_view hostport, const Options& opts) {
  const auto deadline = steady_clock::now() + opts.timeout;
  if (opts.cancel.stop_requested()) return Fail("ntp: cancelled");
  auto hp = SplitHostPort(hostport, "123");
  if (!hp) return Fail(hp.error());
  auto addr = Resolve(hp->first, hp->second, deadline, opts.cancel);
  if (!addr) return Fail(addr.error());
  auto [to, toLen] = *addr;

  Fd sock(socket(to.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return Fail(Errno("socket"));
  // Connected, so the kernel drops datagrams of other senders and reports a closed port.
  if (connect(sock.fd, reinterpret_cast<sockaddr*>(&to), toLen) != 0) return Fail(Errno("connect"));
  Fd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.fd < 0) return Fail(Errno("eventfd"));
  // poll cannot watch a stop token, so the callback makes the eventfd readable. It is declared
  // after wake and therefore destroyed first; its destructor waits for a callback running on
  // another thread, which thus cannot write to a closed descriptor.
  std::stop_callback onCancel(opts.cancel, [fd = wake.fd] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(fd, &one, sizeof one);
  });

  uint8_t req[kPacketSize] = {};
  req[0] = static_cast<uint8_t>(0 << 6 | (opts.version & 7) << 3 | 3);  // client mode
  // A random transmit timestamp: an answer must echo it, which an off-path sender cannot guess.
  uint64_t xmit = 0;
  if (getrandom(&xmit, sizeof xmit, 0) != sizeof xmit) return Fail(Errno("getrandom"));
  Store64(req + 40, xmit);
  // Taken right before the send, so that the setup above does not count toward the round trip.
  const int64_t t1 = NowNanos();
  if (send(sock.fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req))
    return Fail(Errno("send"));

  uint8_t buf[1024];
  while (true) {
    // Worked out anew on each pass, so ignored datagrams and interrupted polls do not extend the
    // deadline. Less than a millisecond left counts as a timeout.
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return Fail("ntp: " + std::string(hostport) + ": i/o timeout");
    pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    if (fds[1].revents != 0) return Fail("ntp: cancelled");
    if (n == 0 || fds[0].revents == 0) continue;
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    ssize_t got =
        recvfrom(sock.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    const int64_t t4 = NowNanos();
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Fail(Errno("receive"));
    }
    if (!SameAddr(from, to)) continue;  // not an answer to this query
    // The first datagram from the queried address decides the outcome; a reply that Check refuses
    // ends the query without a further wait.
    return Check(buf, static_cast<size_t>(got), xmit, t1, t4);
  }
}

}  // namespace platform::ntp
