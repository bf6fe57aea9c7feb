/*
 * Lets one test body run over TCP and QUIC: a Transport is a table of functions and expected
 * values, and kTcp and kQuic are its two rows. A Node builds an engine with its authenticator and,
 * unless told not to, listens through its Transport and records the port the system picked, which
 * another node's Dial then reads. The raw functions go round the engine and hand out a bare
 * ByteStream, so that a test can write and read one side's bytes itself.
 */
#pragma once

// Engines on 127.0.0.1 for the transports' tests, over TCP or QUIC alike: each listens on a port
// the system picks, with the test authenticator, and raw peers play either side by hand.

#include <gtest/gtest.h>

#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/quic/quic.h"
#include "quellnet/engine/quic/stream.h"
#include "quellnet/engine/tcp/stream.h"
#include "quellnet/engine/tcp/tcp.h"
#include "quellnet/engine/testing/raw_peer.h"
#include "quellnet/engine/testing/test_auth.h"

namespace quellnet::engine::quic::testbed {

using namespace memnet::testbed;
using engine::testing::Behaviour;
using engine::testing::TestAuth;
using platform::error::Error;
using platform::error::Result;

inline const std::string kLocal = "127.0.0.1";

// A raw accepting side: its port, and its next connection's byte stream.
struct RawListener {
  uint16_t port = 0;
  std::function<std::shared_ptr<ByteStream>()> accept;
  // Owns the listener whatever its type. The accept closure holds a share too, so the listener
  // lives until both are gone.
  std::shared_ptr<void> keep;
};

// The members are plain function pointers, so a lambda given for one must capture nothing; kLocal
// can be used inside them because it has static storage.
struct Transport {
  const char* name;
  Error (*listen)(Engine&);
  uint16_t (*port)(const Engine&);
  Result<Dialled> (*dial)(Engine&, std::string_view, const std::string&, uint32_t,
                          const std::string&);
  Result<std::pair<std::shared_ptr<Client>, std::any>> (*firstStep)(Engine&, std::string_view,
                                                                    const std::string&, uint32_t);
  void (*secondStep)(Engine&, std::string_view, const std::shared_ptr<Client>&, std::any);
  std::shared_ptr<ByteStream> (*rawDial)(uint16_t);
  RawListener (*rawListen)();
  uint8_t connType;
  // Kept per transport because the texts differ: the QUIC one ends in a space, the TCP one does
  // not.
  std::string notProxy;
  std::string serverUnregistered;  // with message id 99
  bool duplicateFirst;
};

// Raw peers send a keep-alive every 100 ms, well inside the 2 s idle timeout of QuicScaled, so a
// peer that a test leaves silent is not dropped as idle.
inline platform::quic::Config RawQuicConfig() {
  auto c = *generateTLSConfig();
  c.keepAlivePeriod = std::chrono::milliseconds(100);
  return c;
}

// The expected text is split before 99 because a hex escape takes in all hex digits that follow
// it: joined, \x9a99 would be read as one escape, too large for a char.
inline const Transport kTcp{
    "TCP",
    [](Engine& e) { return tcp::Listen(e, kLocal, 0, true); },
    [](const Engine& e) { return e.GetTcpHost().second; },
    [](Engine& e, std::string_view area, const std::string& ip, uint32_t port,
       const std::string& mode) { return tcp::AddClientConn(e, area, ip, port, false, mode); },
    tcp::GetConnectInfoByIpAddr,
    tcp::AddConnectBySessionAndNode,
    [](uint16_t port) -> std::shared_ptr<ByteStream> {
      auto c = platform::net::Dial(kLocal, port, std::chrono::seconds(3));
      EXPECT_TRUE(c.has_value()) << c.error().Text();
      return std::make_shared<tcp::TcpStream>(std::move(*c));
    },
    [] {
      // Shared ownership, as the closure below goes into a std::function, which must be copyable,
      // and keep takes a second share.
      std::shared_ptr<platform::net::Listener> lis =
          std::move(*platform::net::Listener::Listen(kLocal, 0));
      return RawListener{lis->Port(),
                         [lis]() -> std::shared_ptr<ByteStream> {
                           auto c = lis->Accept();
                           EXPECT_TRUE(c.has_value()) << c.error().Text();
                           return std::make_shared<tcp::TcpStream>(std::move(*c));
                         },
                         lis};
    },
    CONN_TYPE_TCP,
    "address of not proxy can not be conn",
    "server The message is not registered, message number\xef\xbc\x9a"
    "99",
    false,
};

inline const Transport kQuic{
    "QUIC",
    [](Engine& e) { return ListenQuic(e, kLocal, 0, true); },
    [](const Engine& e) { return e.GetQuicPort(); },
    [](Engine& e, std::string_view area, const std::string& ip, uint32_t port,
       const std::string& mode) { return AddClientQuicConn(e, area, ip, port, false, mode); },
    GetQuicConnectInfoByIpAddr,
    AddQuicConnectBySessionAndNode,
    [](uint16_t port) -> std::shared_ptr<ByteStream> {
      // This dial takes a point in time where the TCP one takes a duration; both give the
      // connection 3 s.
      auto c = platform::quic::Dial(kLocal, port, RawQuicConfig(),
                                    platform::quic::Clock::now() + std::chrono::seconds(3));
      EXPECT_TRUE(c.has_value()) << c.error().Text();
      return std::make_shared<QuicStream>(*c, *(*c)->OpenStream());
    },
    [] {
      std::shared_ptr<platform::quic::Listener> lis =
          std::move(*platform::quic::Listener::Listen(kLocal, 0, RawQuicConfig()));
      return RawListener{lis->Port(),
                         [lis]() -> std::shared_ptr<ByteStream> {
                           auto c = lis->Accept();
                           EXPECT_TRUE(c.has_value()) << c.error().Text();
                           // The dialling side opens the one stream, so this side accepts it and
                           // does not open a second.
                           auto s = (*c)->AcceptStream();
                           EXPECT_TRUE(s.has_value()) << s.error().Text();
                           return std::make_shared<QuicStream>(*c, *s);
                         },
                         lis};
    },
    CONN_TYPE_QUIC,
    "address of not proxy can not be conn ",
    "server The message is not registered, message number: 99",
    true,
};

// Ten keep-alives fit into the idle timeout (200 ms against 2 s). Keep the first well below the
// second, or quiet connections end in the middle of a test.
inline Settings QuicScaled() {
  Settings s = Scaled();
  s.quicIdleTimeout = std::chrono::seconds(2);
  s.quicKeepAlive = std::chrono::milliseconds(200);
  return s;
}

struct Node {
  // A reference, so the Transport must outlive the node, as the namespace-scope kTcp and kQuic do.
  const Transport& t;
  std::unique_ptr<Engine> e;
  std::shared_ptr<TestAuth> auth;
  // Stays 0 on a node built with listen false; such a node can dial but cannot be dialled.
  uint16_t port = 0;
  Node(const Transport& tr, uint8_t id, bool listen = true, Settings s = QuicScaled())
      : t(tr),
        e(NewEngine(id, s)),
        auth(std::make_shared<TestAuth>(kArea, ID(id), "m" + std::to_string(id))) {
    // Added before listening starts, so that no connection can arrive while the engine lacks its
    // authenticator.
    e->AddAuth(auth);
    if (listen) {
      EXPECT_FALSE(t.listen(*e));
      port = t.port(*e);
      EXPECT_NE(port, 0);
    }
  }
  Result<engine::Dialled> Dial(const Node& to, const std::string& mode = "kad") {
    return t.dial(*e, kArea, kLocal, to.port, mode);
  }
};

// A peer written by hand over a real connection.
using Raw = engine::testing::RawPeer<ByteStream>;

using engine::testing::Dialled;
using engine::testing::Lines;

}  // namespace quellnet::engine::quic::testbed
