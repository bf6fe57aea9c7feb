/*
 * Sets up a listening engine in one constructor call and dials from one to another by the ports
 * recorded there. A Node's ports are known only once its listeners are up, so the target must be
 * built with listening on before another node dials it. Beside it stand a hex printer for binary
 * strings and a runner for a Python peer, whose printed text comes back as a string.
 */
#pragma once

// Engines on 127.0.0.1 for the WebSocket tests: each listens on ws (and wss when given a
// certificate) on ports the system picks, with the test authenticator.

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/testenv/testenv.h"
#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/testing/raw_peer.h"
#include "quellnet/engine/testing/test_auth.h"
#include "quellnet/engine/ws/ws.h"

namespace quellnet::engine::ws::testbed {

using namespace memnet::testbed;
using engine::testing::Behaviour;
using engine::testing::TestAuth;

inline const std::string kLocal = "127.0.0.1";

struct Node {
  std::unique_ptr<Engine> e;
  std::shared_ptr<TestAuth> auth;
  uint16_t wsPort = 0, wssPort = 0;
  // Port 0 lets the system choose, so the real number is read back after each listen. A port still
  // at 0 means there is no such listener: both when listen is false, wssPort also when cert is
  // empty.
  Node(uint8_t id, bool listen = true, Settings s = Scaled(), std::string cert = "",
       std::string key = "")
      : e(std::make_unique<Engine>(keystore::adapter::base58::Encode(ID(id)), cert, key, s)),
        auth(std::make_shared<TestAuth>(kArea, ID(id), "m" + std::to_string(id))) {
    engine::testing::LogFile();
    // Added before a port opens, so that the first connection already finds the area's
    // authenticator.
    e->AddAuth(auth);
    if (!listen) return;
    EXPECT_FALSE(ListenWs(e.get(), kLocal, 0, true));
    wsPort = e->GetWsPort(false);
    EXPECT_NE(wsPort, 0);
    if (cert.empty()) return;
    EXPECT_FALSE(ListenWss(e.get(), kLocal, 0, true));
    wssPort = e->GetWsPort(true);
    EXPECT_NE(wssPort, 0);
  }
  platform::error::Result<Dialled> Dial(const Node& to, bool wss = false,
                                        const std::string& mode = "kad") {
    return AddClientWsConn(*e, kArea, kLocal, wss ? to.wssPort : to.wsPort, false, mode, wss);
  }
};

inline std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, since a negative char would index before d; byte 0xaf gives 'a' (10), then 'f' (15).
  for (unsigned char c : s) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Runs the independent peer with args and returns what it printed.
inline std::string Peer(uint16_t port, const std::string& args) {
  // The time limit ends a peer that hangs, and with it the read loop below; 2>&1 puts a Python
  // traceback into the returned text.
  const std::string cmd = "timeout 30 /usr/bin/python3 " +
                          platform::testenv::SourcePath("quellnet/engine/ws/peer.py") + " " +
                          std::to_string(port) + " " + args + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

using engine::testing::Dialled;
using engine::testing::Lines;

}  // namespace quellnet::engine::ws::testbed
