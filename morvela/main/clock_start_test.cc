// The program's network clock at start-up: it asks the servers it is given, and nothing when it
// is kept off.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/ntp/ntp.h"
#include "platform/testenv/testenv.h"

namespace morvela {
namespace {

using platform::testenv::Get;

// A time server on 127.0.0.1 that answers every query and remembers their first bytes.
class Responder {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for Addr(). The thread starts last, once the socket, port and timeout are set.
  Responder() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    // A quiet socket makes recvfrom give up after 100 ms, so Serve gets back to its stop_ check;
    // without this the destructor's join could wait forever.
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Responder() {
    stop_ = true;
    // The socket is closed only after the join, since Serve may still be receiving or sending on
    // it.
    thread_.join();
    close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_; }
  int Version4Clients() const { return clients_; }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t req[48];
      sockaddr_in peer{};
      socklen_t n = sizeof peer;
      if (recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&peer), &n) != 48) continue;
      ++requests_;
      // The first byte holds two leap bits, three version bits and three mode bits: 0x23 is 00 100
      // 011, version 4 and mode 3 (client).
      if ((req[0] >> 3 & 7) == 4 && (req[0] & 7) == 3) ++clients_;
      uint8_t resp[48] = {};
      resp[0] = 4 << 3 | 4;
      resp[1] = 3;
      // The query's transmit timestamp returns as the reply's originate timestamp, by which an NTP
      // client can match the reply to its query.
      std::memcpy(resp + 24, req + 40, 8);
      auto now = std::chrono::system_clock::now().time_since_epoch();
      uint64_t ts = platform::ntp::UnixNanosToNtp(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
      // Network byte order: i = 0 takes the top byte (shift 56), i = 7 the lowest (shift 0).
      // Receive and transmit times get the same value.
      for (int i = 0; i < 8; ++i)
        resp[32 + i] = resp[40 + i] = static_cast<uint8_t>(ts >> (56 - 8 * i));
      sendto(fd_, resp, sizeof resp, 0, reinterpret_cast<sockaddr*>(&peer), n);
    }
  }

  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> clients_{0};
  std::thread thread_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs "morvela seq" in a fresh directory with the clock's two settings; gives its stdout.
std::string RunSeq(const std::string& servers, const char* autostart) {
  std::string dir = platform::testenv::TempDir("morvela-clock");
  std::ofstream(dir + "/config.yaml")
      << "Node: 1\nRedis: {Addr: '" << Get("MORVELA_REDIS_ADDR") << "'}\nMongo: {Uri: '"
      << Get("MORVELA_MONGO_URI") << "', SingleMsg: s, GroupMsg: g}\n";
  std::string bin = Get("MORVELA_BINARY_DIR") + "/morvela/main/morvela";
  pid_t pid = fork();
  if (pid == 0) {
    // The child leaves by _exit on failure, so it neither runs the test program's exit handlers
    // nor flushes its copied buffers; status 127 then fails the parent's check.
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!freopen("stdout", "w", stdout) || !freopen("stderr", "w", stderr)) _exit(127);
    setenv("MONGOC_DISABLE_SHM", "1", 1);
    setenv("MORVELA_NTP_SERVERS", servers.c_str(), 1);
    setenv("MORVELA_NTP_AUTOSTART", autostart, 1);
    execl(bin.c_str(), bin.c_str(), "seq", nullptr);
    _exit(127);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ReadFile(dir + "/stderr");
  return ReadFile(dir + "/stdout");
}

TEST(MorvelaClock, AsksTheGivenServerAndPrintsItsStartLine) {
  Responder r;
  std::string out = RunSeq(r.Addr(), "1");
  EXPECT_NE(out.find("start sync ntp time-------------------\n"), std::string::npos) << out;
  EXPECT_GE(r.Requests(), 1);
  // Repeat queries are allowed, but each one counted must be a version 4 client query.
  EXPECT_EQ(r.Version4Clients(), r.Requests());
}

TEST(MorvelaClock, KeptOffItAsksNothing) {
  Responder r;
  std::string out = RunSeq(r.Addr(), "0");
  EXPECT_EQ(out.find("sync ntp time"), std::string::npos) << out;
  EXPECT_EQ(r.Requests(), 0);
}

}  // namespace
}  // namespace morvela
