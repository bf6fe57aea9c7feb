#pragma once

// The engine's times and bounds. The defaults are the wire protocol's; tests scale them down.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quellnet::engine {

struct Settings {
  using Duration = std::chrono::nanoseconds;

  Duration heartBeat_interval = std::chrono::seconds(3);
  Duration heartBeat_timeout = std::chrono::seconds(8);
  Duration KeepConnTimeout = std::chrono::seconds(30);
  Duration handshakeTimeout = std::chrono::seconds(11);
  Duration dialTimeout = std::chrono::seconds(3);
  // QUIC connections, both sides: the idle time that ends one, and the keep-alive period.
  Duration quicIdleTimeout = std::chrono::seconds(10);
  Duration quicKeepAlive = std::chrono::seconds(3);
  // The WebSocket upgrade, either side.
  Duration wsHandshakeTimeout = std::chrono::seconds(3);
  // The origins a WebSocket upgrade is granted to when the request names one; peers name none.
  std::vector<std::string> wsOrigins;
  Duration SendTimeOut = std::chrono::seconds(10);
  // The pause after a peer that is dialling this node at the same moment: base plus a random
  // part below jitter.
  Duration backoffBase = std::chrono::milliseconds(100);
  Duration backoffJitter = std::chrono::milliseconds(300);
  // The delay before a blocked peer's connection mark is removed (and DelyDeleteConnecting's).
  Duration connectingDelay = std::chrono::seconds(2);
  // A connection mark that nothing removed leaves after this long.
  Duration connectingStale = std::chrono::seconds(60);

  int64_t sendQueueCache = 100000;
  int sendWorkers = 20;
  int64_t outChanCapacity = 10000;
  // Packets and version callbacks of one peer (its node id and machine id) in dispatch at once,
  // over all its sessions; beyond it they read on only when one has finished, which holds back
  // that peer alone.
  int maxDispatchPerPeer = 64;
  // The engine's pool for dispatches, version and connect callbacks starts a thread whenever
  // work waits; beyond poolIdleThreads, a thread idle for poolIdleExit ends.
  int poolIdleThreads = 16;
  Duration poolIdleExit = std::chrono::seconds(10);
  // The event loops that run the TCP sessions, their reads, writes and timers; 0 takes one per
  // core. They start with the first TCP listener or dial.
  int loopThreads = 0;
  size_t sessionSortKeys = 1024;
};

}  // namespace quellnet::engine
