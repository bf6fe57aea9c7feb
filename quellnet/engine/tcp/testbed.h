#pragma once

// Engines on 127.0.0.1 for the TCP tests: each listens on a port the system picks, with the
// test authenticator, and raw peers that play either side of the wire by hand.

#include <gtest/gtest.h>

#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/tcp/stream.h"
#include "quellnet/engine/tcp/tcp.h"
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

inline std::shared_ptr<Client> Dialled(const platform::error::Result<engine::Dialled>& r) {
  if (!r) return nullptr;
  auto* c = std::get_if<std::shared_ptr<Client>>(&*r);
  return c ? *c : nullptr;
}

// A peer written by hand over a real connection.
struct Raw {
  std::shared_ptr<TcpStream> s;

  static Raw To(uint16_t port) {
    auto c = platform::net::Dial(kLocal, port, std::chrono::seconds(3));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return Raw{std::make_shared<TcpStream>(std::move(*c))};
  }
  static Raw From(platform::net::Listener& lis) {
    auto c = lis.Accept();
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return Raw{std::make_shared<TcpStream>(std::move(*c))};
  }
  platform::error::Error Send(std::string_view bytes) { return s->WriteAll(bytes); }
  // Every byte until the stream ends, and how it ended.
  std::pair<std::string, platform::error::Error> ReadToEnd() {
    std::string got;
    for (;;) {
      uint8_t b = 0;
      if (platform::error::Error err = s->ReadExact({&b, 1})) return {got, err};
      got.push_back(static_cast<char>(b));
    }
  }
  std::string Read(size_t n) {
    std::string out(n, '\0');
    EXPECT_FALSE(s->ReadExact({reinterpret_cast<uint8_t*>(out.data()), n}));
    return out;
  }
  // The dialling side of the handshake with the test authenticator.
  void Handshake(const std::string& area, const std::string& id, const std::string& machine) {
    ASSERT_FALSE(Send(area));
    ASSERT_EQ(Read(1), "\x01");
    ASSERT_FALSE(engine::testing::WriteIdentity(*s, id, machine));
    ASSERT_TRUE(engine::testing::ReadIdentity(*s).has_value());
  }
  // The accepting side of it.
  void Answer(const std::string& area, const std::string& id, const std::string& machine) {
    ASSERT_EQ(Read(32), area);
    ASSERT_FALSE(Send("\x01"));
    ASSERT_TRUE(engine::testing::ReadIdentity(*s).has_value());
    ASSERT_FALSE(engine::testing::WriteIdentity(*s, id, machine));
  }
};

inline int Lines(const std::string& needle) {
  return engine::testing::CountIn(engine::testing::LogText(), needle);
}

}  // namespace quellnet::engine::tcp::testbed
