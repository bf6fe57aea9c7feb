#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace morvela {

// A stand-in Redis server for start-up tests: it answers the first okPings PINGs with PONG and
// every later one with an error, and OK to anything else.
class FakeRedis {
 public:
  explicit FakeRedis(int okPings);
  ~FakeRedis();

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Pings() const { return pings_; }

 private:
  void Serve(int fd);

  const int okPings_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<int> pings_{0};
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace morvela
