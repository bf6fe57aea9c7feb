// The client against a QUIC server nobody here wrote: Debian's gtlsserver (ngtcp2's example
// HTTP/3 server on GnuTLS) on 127.0.0.1, with a certificate from openssl.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/quic/quic.h"

// Starts a separate server process and checks one client connection against it from both ends. The
// fixture makes a key and certificate, spawns the server on a port picked just before, and sends
// its output to a log file in a scratch directory. The test dials, opens a stream and writes two
// bytes, then reads that log to learn what the server received, since the client's own calls can't
// show it.
extern char** environ;

namespace platform::quic {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A UDP port free a moment ago.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Server {
  fs::path dir;
  uint16_t port = FreePort();
  pid_t pid = -1;
  Server() {
    dir = fs::temp_directory_path() / ("gtlsserver-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string req =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
        " -keyout " +
        (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(req.c_str()), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir / "server.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open above: descriptor 1 is already the log by then, so stderr joins stdout
    // there.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string p = std::to_string(port), key = (dir / "key.pem").string(),
                      cert = (dir / "cert.pem").string(), docs = "--htdocs=" + dir.string();
    const char* argv[] = {"gtlsserver", docs.c_str(), "127.0.0.1", p.c_str(),
                          key.c_str(),  cert.c_str(), nullptr};
    EXPECT_EQ(posix_spawnp(&pid, "gtlsserver", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Server() {
    // pid stays -1 if nothing was spawned, and kill with -1 would signal every process the user
    // may signal. Waiting for the exit comes before the directory is removed, as the server has
    // its log open there.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir);
  }
  std::string Log() const {
    std::ifstream in(dir / "server.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(QuicInterop, HandshakeAndStreamWithGtlsserver) {
  // Declared before the connection and stream, so it is destroyed after them.
  Server server;
  Config c;
  c.alpn = {"h3"};
  // The server may still be starting: a few short dials until one completes.
  std::shared_ptr<Conn> conn;
  for (int i = 0; i < 20 && !conn; i++) {
    auto d = Dial("127.0.0.1", server.port, c, Clock::now() + 1s);
    if (d) conn = *d;
  }
  ASSERT_TRUE(conn) << server.Log();
  EXPECT_EQ(conn->NegotiatedProtocol(), "h3");
  EXPECT_FALSE(conn->PeerCertificate().empty());
  EXPECT_EQ(conn->ExportKeyingMaterial("EXPORTER-test", "", 32)->size(), 32u);

  auto s = conn->OpenStream();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  // A client's bidirectional streams are numbered 0, 4, 8 and so on, so the first is 0.
  EXPECT_EQ((*s)->ID(), 0);
  // The explicit length keeps the zero byte, which would otherwise end the string; the log's len=2
  // depends on it.
  ASSERT_FALSE((*s)->WriteAll(std::string("\x01\x00", 2)));  // an empty HTTP/3 HEADERS frame
  auto seen = [&] {
    const std::string log = server.Log();
    return log.find("the negotiated version is 0x00000001") != std::string::npos &&
           log.find("1RTT STREAM(0x0a) id=0x0 fin=0 offset=0 len=2 uni=0") != std::string::npos;
  };
  bool ok = false;
  // Polls for about 5 seconds at most, 500 rounds of 10 ms, rereading the whole log each time.
  for (int i = 0; i < 500 && !(ok = seen()); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(ok) << server.Log();
}

}  // namespace
}  // namespace platform::quic
