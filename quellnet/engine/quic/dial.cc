#include <fmt/format.h>

#include <random>
#include <thread>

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

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds below) {
  if (below <= std::chrono::nanoseconds::zero()) return below.zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(below).count();
  if (ms > 0)
    return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, ms - 1)(rng));
  return std::chrono::nanoseconds(
      std::uniform_int_distribution<int64_t>(0, below.count() - 1)(rng));
}

// "host:port" of an IPv4 address.
std::pair<std::string, uint32_t> Split(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return {addr.substr(0, colon), static_cast<uint32_t>(std::stoul(addr.substr(colon + 1)))};
}

}  // namespace

KeyResult Connect(Engine& engine, Client& c) {
  KeyResult r;
  bool toGodAddr = false;
  auto [godIp, godPort] = engine.GetGodAddr(c.GetAreaName());
  if (!godIp.empty()) {
    if (c.ip != godIp || (c.port & 0xffff) != godPort) {
      r.err = ErrNotProxy;
      return r;
    }
    if (LeveledLogger* l = Log()) l->Info("connecting to proxy!!!!");
    toGodAddr = true;
  }

  const Settings& s = engine.settings();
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
  auto conn =
      pq::Dial(c.ip, static_cast<uint16_t>(c.port), config,
               pq::Clock::now() + std::chrono::duration_cast<pq::Clock::duration>(s.dialTimeout));
  if (!conn) {
    if (LeveledLogger* l = Log()) l->Error("connect error");
    r.err = conn.error();
    return r;
  }
  auto stream = (*conn)->OpenStream();
  if (!stream) {
    (*conn)->CloseWithError(0, "");
    r.err = stream.error();
    return r;
  }
  std::tie(c.ip, c.port) = Split((*conn)->RemoteAddr());

  auto handle = std::make_shared<QuicHandle>(*conn);
  auto qs = std::make_shared<QuicStream>(*conn, *stream);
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
      std::this_thread::sleep_for(s.backoffBase + Jitter(s.backoffJitter));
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
  return engine.GetConnectInfoByIpAddrWith(areaName, ip, port, kQuicRow,
                                           [&engine](Client& c) { return Connect(engine, c); });
}

void AddQuicConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                    const std::shared_ptr<Client>& s, std::any params) {
  engine.AddConnectBySessionAndNode(areaName, s, std::move(params));
}

}  // namespace quellnet::engine::quic
