#pragma once

// The engine over WebSocket, plain and secure: the listeners and their HTTP handlers, the
// accepting side's area-name handshake and admission, and the dialling side's Connect with the
// filing steps around it.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ws/ws.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/packet.h"

namespace quellnet::engine::ws {

inline constexpr uint8_t AreaNameResult_same = 1;
inline constexpr uint8_t AreaNameResult_different = 2;
inline constexpr size_t WsReadBufferSize = 10485760;
inline constexpr size_t WsWriteBufferSize = 10485760;
// The longest message a connection takes once the authenticator has finished: a frame's length
// field and the largest record (received in pieces that grow with what arrives). Before, the
// area name and the authenticator's messages are held to small limits, so that a peer that has
// not proven itself costs little; a longer message is no peer's.
inline constexpr uint64_t kFrameLimit = 8 + max_size;
inline constexpr uint64_t kAreaNameLimit = 1024;
inline constexpr uint64_t kHandshakeLimit = 64 * 1024;

extern const platform::error::Error ErrNotProxy;   // "address of not proxy can not be conn "
extern const platform::error::Error ErrNoAuth;     // "areaName auth don't exist"
extern const platform::error::Error ErrEngineNil;  // "engine is nil"
extern const platform::error::Error ErrCertEmpty;  // "websocket certificate is empty"
// A close message from the peer, by its code.
extern const platform::error::Error ErrPeerClosed;     // any code but 1001
extern const platform::error::Error ErrPeerGoingAway;  // 1001

// The rows of the two sides.
extern const TransportRow kWsClientRow;
extern const TransportRow kWsServerRow;

// A WebSocket connection as the engine's message connection: every message written is binary.
class WsMessageConn final : public MessageConn {
 public:
  explicit WsMessageConn(std::unique_ptr<platform::ws::Conn> c) : conn_(std::move(c)) {}
  platform::error::Result<std::string> ReadMessage() override;
  platform::error::Error WriteMessage(std::string_view payload) override;
  platform::error::Error WriteMessageUntil(std::string_view payload,
                                           Clock::time_point deadline) override;
  void SetDeadline(std::optional<Clock::time_point> at) override;
  void Close() override { (void)conn_->Close(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  // Closes the underlying connection without a close message.
  platform::error::Error CloseConn() { return conn_->Close(); }
  void SetReadLimit(uint64_t n) { conn_->SetReadLimit(n); }
  // A connection made on an event loop: these run on its thread (see platform::ws::Conn).
  std::shared_ptr<platform::net::Loop> Loop() const { return conn_->Loop(); }
  void AsyncRead(std::string& out, std::function<void(platform::error::Error)> done);
  void AsyncWrite(std::span<const std::string_view> messages,
                  std::function<void(platform::error::Error)> done);
  // The message written at once on the loop's thread (see platform::ws::Conn::WriteNow): its
  // size, or 0 when nothing was written.
  bool CanWriteNow() const { return conn_->CanWriteNow(); }
  platform::error::Result<size_t> WriteNow(std::string_view message);

 private:
  std::unique_ptr<platform::ws::Conn> conn_;
};

// Listens on ip:port, plainly or over TLS with the engine's certificate files, in a task of
// the engine when async, else in the caller until the server ends (returning its error). With
// port 0 the engine's WebSocket port is the real one.
platform::error::Error ListenWs(Engine* engine, const std::string& ip, uint32_t port, bool async);
platform::error::Error ListenWss(Engine* engine, const std::string& ip, uint32_t port, bool async);

// The answer to every request of a listener, on the connection's loop: the upgrade and the
// area-name step there, then the authenticator on the engine's pool.
struct WsHandler {
  Engine* En = nullptr;
  void ServeHTTP(std::unique_ptr<platform::ws::Request> r) const;
};
struct WssHandler {
  Engine* En = nullptr;
  void ServeHTTP(std::unique_ptr<platform::ws::Request> r) const;
};

struct AcceptedKey {
  KeyResult key;
  std::string remoteAreaName;
};
// The accepting side: the first data message is the area name, answered with one binary byte,
// then the area's authenticator, all within the engine's handshake time-out.
AcceptedKey RecvWsKey(Engine& engine, WsMessageConn& conn, const std::string& name);
// Run the accepting handshake on an upgraded connection and admit it, or close it.
void newWsConnect(Engine& engine, std::shared_ptr<WsMessageConn> conn);
void newWssConnect(Engine& engine, std::shared_ptr<WsMessageConn> conn);
// The same for an upgraded connection on a loop, called there: the area name and its answer on
// the loop, the authenticator on the pool; held goes with the handshake.
void AcceptOnLoop(Engine& engine, std::shared_ptr<WsMessageConn> conn, std::shared_ptr<void> held);

// The dialling side's part for one outgoing session: dial, authenticate, attach.
KeyResult Connect(Engine& engine, Client& c, bool isWssConn);
platform::error::Result<Dialled> AddClientWsConn(Engine& engine, std::string_view areaName,
                                                 const std::string& ip, uint32_t port,
                                                 bool powerful, const std::string& onlyAddOneSess,
                                                 bool isWssConn);
platform::error::Result<std::pair<std::shared_ptr<Client>, std::any>> GetWsConnectInfoByIpAddr(
    Engine& engine, std::string_view areaName, const std::string& ip, uint32_t port,
    bool isWssConn);
void AddWsConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                  const std::shared_ptr<Client>& s, std::any params);

}  // namespace quellnet::engine::ws
