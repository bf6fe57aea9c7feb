// A WebSocket peer that announces the largest message and sends 64 KiB of it, before or after
// the authenticator has finished and on either side, costs the process little more than what it
// sent; a message above the frame limit is refused and its connection closed. Its own binary, so
// that the peak resident size is this test's.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "quellnet/engine/ws/testbed.h"

namespace quellnet::engine::ws {
namespace {

using namespace testbed;
using engine::testing::IdentityMessage;
using engine::testing::ProcStatus;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using Tcp = asio::ip::tcp;

constexpr long kMiB = 1024;  // in the KiB of /proc

// The header of one binary message of kFrameLimit + over bytes (masked as a client sends it),
// then 64 KiB of its payload.
std::string Announced(bool masked, uint64_t over) {
  const uint64_t len = kFrameLimit + over;
  std::string h{'\x82', masked ? '\xff' : '\x7f'};
  for (int i = 7; i >= 0; i--) h.push_back(static_cast<char>(len >> (8 * i)));
  if (masked) h += "\x11\x22\x33\x44";
  return h + std::string(64 << 10, 's');
}

using Stream = websocket::stream<Tcp::socket>;

std::string ReadOne(Stream& ws) {
  boost::beast::flat_buffer b;
  ws.read(b);
  return boost::beast::buffers_to_string(b.data());
}

// After the announcement: the peer ends its side, or waits for the engine to end the
// connection; either way it reads until the end.
void Finish(Stream& ws, bool peerEnds) {
  boost::system::error_code ec;
  if (peerEnds) ws.next_layer().shutdown(Tcp::socket::shutdown_send, ec);
  MustReturn("the connection's end", [&] {
    char b[4096];
    while (!ec) ws.next_layer().read_some(asio::buffer(b), ec);
  });
}

struct Case {
  const char* what;
  bool dialling;   // the engine dials the raw peer
  bool afterAuth;  // the announcement follows the authenticator's exchange
  uint64_t over;   // bytes beyond the frame limit
  bool peerEnds;
};

// The engine listens; the raw peer dials.
void Accepting(Node& n, const Case& c) {
  asio::io_context io;
  Stream ws(io);
  ws.next_layer().connect({asio::ip::make_address_v4("127.0.0.1"), n.wsPort});
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  ws.write(asio::buffer(kArea));
  ASSERT_EQ(ReadOne(ws), "\x01") << c.what;
  if (c.afterAuth) {
    ws.write(asio::buffer(IdentityMessage(ID(9), "m9")));
    ReadOne(ws);
    ASSERT_TRUE(Eventually([&] { return n.e->GetSession(kArea, ID(9)).second; })) << c.what;
  }
  boost::system::error_code ec;  // the engine may end the connection before all is written
  asio::write(ws.next_layer(), asio::buffer(Announced(true, c.over)), ec);
  Finish(ws, c.peerEnds);
}

// The raw peer listens; the engine dials.
void Dialling(Node& n, const Case& c) {
  asio::io_context io;
  Tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  std::thread peer([&] {
    Stream ws(acceptor.accept());
    ws.accept();
    ws.binary(true);
    ReadOne(ws);
    if (c.afterAuth) {
      ws.write(asio::buffer(std::string("\x01")));
      ReadOne(ws);
      ws.write(asio::buffer(IdentityMessage(ID(9), "m9")));
    }
    boost::system::error_code ec;
    asio::write(ws.next_layer(), asio::buffer(Announced(false, c.over)), ec);
    Finish(ws, c.peerEnds);
  });
  auto r =
      AddClientWsConn(*n.e, kArea, kLocal, acceptor.local_endpoint().port(), false, "kad", false);
  EXPECT_EQ(r.has_value(), c.afterAuth) << c.what;
  peer.join();
}

TEST(WsRss, AnnouncedLengthReservesOnlyWhatArrives) {
  const Case cases[] = {
      {"accepting, before the authenticator", false, false, 0, false},
      {"accepting, after it", false, true, 0, true},
      {"accepting, above the limit", false, true, 1, false},
      {"dialling, before the authenticator", true, false, 0, false},
      {"dialling, after it", true, true, 0, true},
  };
  Node n{1};
  for (const auto& c : cases) {
    const long rss = ProcStatus("VmRSS");
    c.dialling ? Dialling(n, c) : Accepting(n, c);
    EXPECT_TRUE(Eventually([&] { return n.e->GetSessionCnt(kArea) == 0; })) << c.what;
    const long grown = ProcStatus("VmHWM") - rss;
    EXPECT_LT(grown, 16 * kMiB) << c.what << ": peak " << grown << " KiB above the start";
  }
}

}  // namespace
}  // namespace quellnet::engine::ws
