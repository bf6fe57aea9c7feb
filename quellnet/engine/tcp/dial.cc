/*
 * Opens a TCP connection to a peer and turns it into a client the engine can use. Connect does the
 * dial: address checks, socket, the authenticator's key exchange, then the frame connection is
 * attached. The other functions hand Connect to the engine as a callback together with the TCP
 * row, so the engine decides when a dial runs and what becomes of its result.
 */
#include "platform/net/loop.h"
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

void LogError(LogFormat<std::string> f, const std::string& text) {
  if (LeveledLogger* l = Log()) l->Error(f, text);
}

}  // namespace

KeyResult Connect(Engine& engine, Client& c) {
  KeyResult r;
  bool toGodAddr = false;
  // A refusal here comes before any socket is opened. The flag it fills in is passed on to
  // SendKey.
  r.err = engine.CheckGodAddr(c, ErrNotProxy, toGodAddr);
  if (r.err) return r;

  // The port is cast to 16 bits below, so a larger one would wrap: 65616 would dial port 80.
  if (c.port > 65535) {
    r.err = Error::New(fmt::format("dial tcp {}:{}: invalid port", c.ip, c.port));
    if (LeveledLogger* l = Log()) l->Error("connect error");
    return r;
  }
  // The session runs on one of the engine's loops once the handshake, which blocks, is over.
  auto dialled = net::Dial(c.ip, static_cast<uint16_t>(c.port), engine.settings().dialTimeout,
                           engine.loops().Next());
  if (!dialled) {
    if (LeveledLogger* l = Log()) l->Error("connect error");
    r.err = dialled.error();
    return r;
  }
  // From here on each failing path closes the stream before it returns.
  auto stream = std::make_shared<TcpStream>(std::move(*dialled));
  auto remote = net::SplitHostPort(stream->RemoteAddr());
  if (!remote) {
    LogError("connect error:%s", remote.error().Text());
    stream->Close();
    r.err = remote.error();
    return r;
  }
  // The client takes the address the socket reports, before the authenticator gets to see the
  // client.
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
      // With the default settings this waits from 100 ms to just under 400 ms, after the stream is
      // closed.
      engine.DialBackoff();
    }
    return r;
  }
  // Attached only after the key exchange has succeeded, so no frame can mix with handshake bytes.
  c.Attach(std::make_shared<StreamFrameConn>(stream));
  return r;
}

Result<Dialled> AddClientConn(Engine& engine, std::string_view areaName, const std::string& ip,
                              uint32_t port, bool powerful, const std::string& onlyAddOneSess) {
  return engine.AddClientConnWith(areaName, ip, port, powerful, onlyAddOneSess, kTcpRow,
                                  [&engine](Client& c) { return Connect(engine, c); });
}

// The first half of a two-step dial: the session is filed but not started, and a send on it runs
// into its time-out until AddConnectBySessionAndNode is called with the returned pair.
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
