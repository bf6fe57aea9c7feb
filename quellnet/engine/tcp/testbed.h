#pragma once

// Engines on 127.0.0.1 for the TCP tests: each listens on a port the system picks, with the
// test authenticator, and raw peers that play either side of the wire by hand.

#include <gtest/gtest.h>

#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/tcp/stream.h"
#include "quellnet/engine/tcp/tcp.h"
#include "quellnet/engine/testing/raw_peer.h"
#include "quellnet/engine/testing/test_auth.h"

namespace quellnet::engine::tcp::testbed {

using namespace memnet::testbed;
using engine::testing::Behaviour;
using engine::testing::TestAuth;
using memnet::NodeID;

inline const std::string kLocal = "127.0.0.1";

struct Node {
  std::unique_ptr<Engine> e;
  std::shared_ptr<TestAuth> auth;
  uint16_t port = 0;
  Node(uint8_t id, bool listen = true, Settings s = Scaled())
      : e(NewEngine(id, s)),
        auth(std::make_shared<TestAuth>(kArea, ID(id), "m" + std::to_string(id))) {
    e->AddAuth(auth);
    if (listen) {
      EXPECT_FALSE(Listen(*e, kLocal, 0, true));
      port = e->GetTcpHost().second;
      EXPECT_NE(port, 0);
    }
  }
  platform::error::Result<Dialled> Dial(const Node& to, const std::string& mode = "kad") {
    return AddClientConn(*e, kArea, kLocal, to.port, false, mode);
  }
};

// A peer written by hand over a real connection.
struct Raw : engine::testing::RawPeer<TcpStream> {
  static Raw To(uint16_t port) {
    auto c = platform::net::Dial(kLocal, port, std::chrono::seconds(3));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return Raw{{std::make_shared<TcpStream>(std::move(*c))}};
  }
  static Raw From(platform::net::Listener& lis) {
    auto c = lis.Accept();
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return Raw{{std::make_shared<TcpStream>(std::move(*c))}};
  }
};

using engine::testing::Dialled;
using engine::testing::Lines;

}  // namespace quellnet::engine::tcp::testbed
