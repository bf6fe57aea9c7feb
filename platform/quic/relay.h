#pragma once

// For tests: a UDP relay on 127.0.0.1 between a dialler and a listener, which can go silent as a
// peer that vanished does, without a word to either side.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace platform::quic::testing {

class Relay {
 public:
  explicit Relay(uint16_t to) {
    front_ = Bound();
    back_ = Bound();
    sockaddr_in server = Loopback(to);
    ::connect(back_, reinterpret_cast<sockaddr*>(&server), sizeof server);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~Relay() {
    thread_.request_stop();
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // From now on every datagram is dropped, both ways.
  void Cut() { cut_ = true; }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int Bound() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  void Run(const std::stop_token& stop) {
    uint8_t buf[65536];
    sockaddr_in client{};
    bool known = false;
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        ssize_t n =
            ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        known = true;
        if (n > 0 && !cut_) ::send(back_, buf, static_cast<size_t>(n), 0);
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0 && known && !cut_) {
          ::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                   sizeof client);
        }
      }
    }
  }

  int front_ = -1, back_ = -1;
  std::atomic<bool> cut_{false};
  std::jthread thread_;
};

}  // namespace platform::quic::testing
