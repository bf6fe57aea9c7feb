#pragma once

// The engine over QUIC, one bidirectional stream per connection: the listener with its fresh
// self-signed certificate and its accept loop, the accepting side's area-name handshake on the
// peer's first stream, and the dialling side's Connect with the filing steps around it.

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/quic/quic.h"
#include "quellnet/engine/engine.h"

namespace quellnet::engine::quic {

inline constexpr char kAlpn[] = "quic-p2p-project";

extern const TransportRow kQuicRow;
extern const platform::error::Error ErrNotProxy;  // "address of not proxy can not be conn "
extern const platform::error::Error ErrNoAuth;    // "areaName auth don't exist"

// A new RSA key and self-signed certificate with the engine's application protocol. The
// idle and keep-alive times are left to the caller.
platform::error::Result<platform::quic::Config> generateTLSConfig();

// Listens on ip:port with a new certificate and accepts with the accept loop, in a task of the
// engine when async, else in the caller until the loop ends. With port 0 the engine's QUIC port
// carries the real one.
platform::error::Error ListenQuic(Engine& engine, const std::string& ip, uint32_t port, bool async);

// The accepting side on the peer's first stream: the 32-byte area name, the answer byte, then
// the area's authenticator, all within the engine's handshake time-out.
struct AcceptedKey {
  KeyResult key;
  std::string remoteAreaName;
};
AcceptedKey RecvQuicKey(Engine& engine, QuicConn& conn, ByteStream& stream,
                        const std::string& name);
// Waits (within the handshake time-out) for the peer's first stream, runs the accepting
// handshake on it and admits the connection, or closes it.
void newQuicConnect(Engine& engine, std::shared_ptr<platform::quic::Conn> conn);
// As newQuicConnect for a connection made on a loop, from that loop's thread: the wait for the
// first stream holds no thread, and the handshake on it goes to the pool. held keeps the engine
// until it is done.
void newQuicConnectOnLoop(Engine& engine, std::shared_ptr<platform::quic::Conn> conn,
                          std::shared_ptr<void> held);

// The dialling side's part for one outgoing session: dial, open the stream, authenticate.
KeyResult Connect(Engine& engine, Client& c);
platform::error::Result<Dialled> AddClientQuicConn(Engine& engine, std::string_view areaName,
                                                   const std::string& ip, uint32_t port,
                                                   bool powerful,
                                                   const std::string& onlyAddOneSess);
platform::error::Result<std::pair<std::shared_ptr<Client>, std::any>> GetQuicConnectInfoByIpAddr(
    Engine& engine, std::string_view areaName, const std::string& ip, uint32_t port);
void AddQuicConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                    const std::shared_ptr<Client>& s, std::any params);

// QUIC accept loops running in this process, of every engine.
int AcceptLoopsRunning();

}  // namespace quellnet::engine::quic
