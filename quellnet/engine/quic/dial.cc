/*
 * Dials a peer over QUIC and makes the connection usable as an engine session. Connect does the
 * transport's share for one Client: address checks, the dial, one stream, the key exchange through
 * the area's authenticator, and last the attach. The entry points that dial hand Connect to the
 * engine as a callback together with kQuicRow. An error at any step returns early in
 * KeyResult.err, with nothing attached to the Client.
 */
#include <fmt/format.h>

#include "platform/net/loop.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/quic/quic.h"
#include "quellnet/engine/quic/stream.h"

namespace quellnet::engine::quic {

using platform::error::Error;
using platform::error::Result;
namespace pq = platform::quic;

const Error ErrNotProxy = Error::New("address of not proxy can not be conn ");
const Error ErrNoAuth = Error::New("areaName auth don't exist");

namespace {

// "host:port" of an IPv4 address.
std::pair<std::string, uint32_t> Split(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), static_cast<uint32_t>(std::stoul(addr.substr(colon + 1)))};
}

}  // namespace

KeyResult Connect(Engine& engine, Client& c) {
  KeyResult r;
  bool toGodAddr = false;
  // Comes before any network work, so a refused address costs no dial. toGodAddr is filled in here
  // and passed on to the key exchange.
  r.err = engine.CheckGodAddr(c, ErrNotProxy, toGodAddr);
  if (r.err) return r;

  const Settings& s = engine.settings();
  // The port is held in 32 bits and cast to 16 for the dial: without this test 65537 would dial
  // port 1.
  if (c.port > 65535) {
    r.err = Error::New(fmt::format("dial udp {}:{}: invalid port", c.ip, c.port));
    if (LeveledLogger* l = Log()) l->Error("connect error");
    return r;
  }
  // The server's certificate is taken unverified: peers show self-signed ones.
  pq::Config config;
  config.alpn = {kAlpn};
  config.maxIdleTimeout = s.quicIdleTimeout;
  config.keepAlivePeriod = s.quicKeepAlive;
  // The connection and then its session run on one of the engine's loops; the dial and the
  // handshake block this task until they are done.
  config.loop = engine.loops().Next();
  auto conn =
      pq::Dial(c.ip, static_cast<uint16_t>(c.port), config,
               pq::Clock::now() + std::chrono::duration_cast<pq::Clock::duration>(s.dialTimeout));
  if (!conn) {
    if (LeveledLogger* l = Log()) l->Error("connect error");
    r.err = conn.error();
    return r;
  }
  // No QuicStream wraps the connection yet, so a failure here closes the connection itself; later
  // failures close qs.
  auto stream = (*conn)->OpenStream();
  if (!stream) {
    (*conn)->CloseWithError(0, "");
    r.err = stream.error();
    return r;
  }
  // From here on c carries the address the connection really reached, which is what the
  // authenticator sees.
  std::tie(c.ip, c.port) = Split((*conn)->RemoteAddr());

  auto handle = std::make_shared<QuicHandle>(*conn);
  auto qs = std::make_shared<QuicStream>(*conn, *stream);
  // Looked up only after the dial: with an unreachable peer the caller gets the dial's error, not
  // ErrNoAuth.
  auto [auth, found] = engine.GetAuth(c.GetAreaName());
  if (!found) {
    if (LeveledLogger* l = Log()) l->Error("areaName auth don't exist!!!");
    qs->Close();
    r.err = ErrNoAuth;
    return r;
  }
  r = auth->SendQuicKey(*handle, *qs, c, c.serverName, toGodAddr);
  if (r.err) {
    if (LeveledLogger* l = Log()) l->Error("connect error:%s", r.err.Text());
    qs->Close();
    // The peer dials this node at the same moment: a pause lets one of the two dials win.
    if (r.err.Text() == Error_node_connecting.Text()) {
      engine.DialBackoff();
    }
    return r;
  }
  c.Attach(std::make_shared<StreamFrameConn>(qs));
  return r;
}

Result<Dialled> AddClientQuicConn(Engine& engine, std::string_view areaName, const std::string& ip,
                                  uint32_t port, bool powerful, const std::string& onlyAddOneSess) {
  return engine.AddClientConnWith(areaName, ip, port, powerful, onlyAddOneSess, kQuicRow,
                                  [&engine](Client& c) { return Connect(engine, c); });
}

Result<std::pair<std::shared_ptr<Client>, std::any>> GetQuicConnectInfoByIpAddr(
    Engine& engine, std::string_view areaName, const std::string& ip, uint32_t port) {
  // The pair returned holds what AddQuicConnectBySessionAndNode takes as s and params.
  return engine.GetConnectInfoByIpAddrWith(areaName, ip, port, kQuicRow,
                                           [&engine](Client& c) { return Connect(engine, c); });
}

void AddQuicConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                    const std::shared_ptr<Client>& s, std::any params) {
  engine.AddConnectBySessionAndNode(areaName, s, std::move(params));
}

}  // namespace quellnet::engine::quic
