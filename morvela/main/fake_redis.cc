/*
 * Speaks just enough of the Redis protocol on a loopback port for a client to start up, with one
 * thread accepting and one more serving each connection. A connection's bytes are buffered until a
 * whole command is there, and commands are answered in order. The PING count is shared by the
 * connections, so the limit is the server's, not a client's. Destruction wakes blocked threads by
 * shutting the sockets down, and joins them before closing.
 */
#include "morvela/main/fake_redis.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace morvela {

FakeRedis::FakeRedis(int okPings) : okPings_(okPings) {
  listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listenFd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof sa;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      int fd = accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

FakeRedis::~FakeRedis() {
  // On Linux this wakes the blocked accept with an error. Once the acceptor is joined, no new
  // connection can enter the lists walked below.
  shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  close(listenFd_);
  std::lock_guard lock(mu_);
  for (int fd : conns_) shutdown(fd, SHUT_RDWR);
  for (auto& t : threads_) t.join();
  for (int fd : conns_) close(fd);
}

void FakeRedis::Serve(int fd) {
  std::string buf;
  char chunk[4096];
  while (true) {
    // One command is "*N\r\n" then N times "$len\r\n<bytes>\r\n".
    size_t pos = 0;
    auto line = [&](std::string* out) {
      auto end = buf.find("\r\n", pos);
      if (end == std::string::npos) return false;
      *out = buf.substr(pos, end - pos);
      pos = end + 2;
      return true;
    };
    std::string head;
    std::vector<std::string> args;
    bool complete = false;
    if (line(&head) && head.size() > 1 && head[0] == '*') {
      int n = std::atoi(head.c_str() + 1);
      complete = true;
      for (int i = 0; i < n && complete; i++) {
        std::string lenLine;
        if (!line(&lenLine)) {
          complete = false;
          break;
        }
        size_t len = std::strtoul(lenLine.c_str() + 1, nullptr, 10);
        if (buf.size() < pos + len + 2) {
          complete = false;
          break;
        }
        args.push_back(buf.substr(pos, len));
        pos += len + 2;
      }
    }
    if (!complete) {
      ssize_t got = read(fd, chunk, sizeof chunk);
      if (got <= 0) return;
      buf.append(chunk, static_cast<size_t>(got));
      continue;
    }
    // Bytes past this command stay for the next turn, so a pipelined command already complete is
    // answered without another read.
    buf.erase(0, pos);
    std::string reply = "+OK\r\n";
    if (!args.empty() && args[0] == "PING") {
      // Counting comes first: with okPings_ at 14, the 14th PING gets PONG and the 15th, also
      // counted, the error.
      reply = ++pings_ <= okPings_ ? "+PONG\r\n" : "-ERR this server stopped answering PING\r\n";
    }
    if (write(fd, reply.data(), reply.size()) < 0) return;
  }
}

}  // namespace morvela
