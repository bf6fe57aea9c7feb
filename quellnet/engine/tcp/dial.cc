#include <random>
#include <thread>

#include "quellnet/engine/log.h"
#include "quellnet/engine/tcp/stream.h"
#include "quellnet/engine/tcp/tcp.h"

namespace quellnet::engine::tcp {

using platform::error::Error;
using platform::error::Result;
namespace net = platform::net;

const Error ErrNotProxy = Error::New("address of not proxy can not be conn");
const Error ErrNoAuth = Error::New("areaName auth don't exist");

namespace {

std::chrono::nanoseconds Jitter(std::chrono::nanoseconds below) {
  if (below <= std::chrono::nanoseconds::zero()) return below.zero();
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Whole milliseconds, as the pause is specified, unless the scaled range is finer.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(below).count();
  if (ms > 0)
    return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, ms - 1)(rng));
  return std::chrono::nanoseconds(
      std::uniform_int_distribution<int64_t>(0, below.count() - 1)(rng));
}

void LogError(LogFormat f, const std::string& text) {
  if (LeveledLogger* l = Log()) l->Error(f, text);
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

  if (c.port > 65535) {
    r.err = Error::New(fmt::format("dial tcp {}:{}: invalid port", c.ip, c.port));
    if (LeveledLogger* l = Log()) l->Error("connect error");
    return r;
  }
  auto dialled = net::Dial(c.ip, static_cast<uint16_t>(c.port), engine.settings().dialTimeout);
  if (!dialled) {
    if (LeveledLogger* l = Log()) l->Error("connect error");
    r.err = dialled.error();
    return r;
  }
  auto stream = std::make_shared<TcpStream>(std::move(*dialled));
  auto remote = net::SplitHostPort(stream->RemoteAddr());
  if (!remote) {
    LogError("connect error:%s", remote.error().Text());
    stream->Close();
    r.err = remote.error();
    return r;
  }
  c.ip = remote->first;
  c.port = remote->second;

  auto [auth, found] = engine.GetAuth(c.GetAreaName());
  if (!found) {
    if (LeveledLogger* l = Log()) l->Error("areaName auth don't exist!!!");
    stream->Close();
    r.err = ErrNoAuth;
    return r;
  }
  r = auth->SendKey(*stream, c, c.serverName, toGodAddr);
  if (r.err) {
    LogError("connect error:%s", r.err.Text());
    stream->Close();
    // The peer dials this node at the same moment: a pause lets one of the two dials win.
    if (r.err.Text() == Error_node_connecting.Text()) {
      const Settings& s = engine.settings();
      std::this_thread::sleep_for(s.backoffBase + Jitter(s.backoffJitter));
    }
    return r;
  }
  c.Attach(std::make_shared<StreamFrameConn>(stream));
  return r;
}

Result<Dialled> AddClientConn(Engine& engine, std::string_view areaName, const std::string& ip,
                              uint32_t port, bool powerful, const std::string& onlyAddOneSess) {
  return engine.AddClientConnWith(areaName, ip, port, powerful, onlyAddOneSess, kTcpRow,
                                  [&engine](Client& c) { return Connect(engine, c); });
}

Result<std::pair<std::shared_ptr<Client>, std::any>> GetConnectInfoByIpAddr(
    Engine& engine, std::string_view areaName, const std::string& ip, uint32_t port) {
  return engine.GetConnectInfoByIpAddrWith(areaName, ip, port, kTcpRow,
                                           [&engine](Client& c) { return Connect(engine, c); });
}

void AddConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                const std::shared_ptr<Client>& s, std::any params) {
  engine.AddConnectBySessionAndNode(areaName, s, std::move(params));
}

}  // namespace quellnet::engine::tcp
