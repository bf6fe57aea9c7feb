#pragma once

// The engine over TCP: the listener and its accept loop, the accepting side's area-name
// handshake and admission, and the dialling side's Connect with the filing steps around it.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/net/net.h"
#include "quellnet/engine/engine.h"

namespace quellnet::engine::tcp {

inline constexpr uint8_t AreaNameResult_same = 1;
inline constexpr uint8_t AreaNameResult_different = 2;

extern const platform::error::Error ErrNotProxy;  // "address of not proxy can not be conn"
extern const platform::error::Error ErrNoAuth;    // "areaName auth don't exist"

// Listens on ip:port and accepts with the accept loop, in a task of the engine when async, else
// in the caller until the loop ends. With port 0 the engine's TCP host carries the real port.
platform::error::Error Listen(Engine& engine, const std::string& ip, uint32_t port, bool async);
// The accept loop on a listener opened elsewhere; the engine keeps it as its TCP listener.
platform::error::Error ListenByListener(Engine& engine,
                                        std::shared_ptr<platform::net::Listener> listener,
                                        bool async);

// What the accepting handshake learned, and the area name the peer asked for.
struct AcceptedKey {
  KeyResult key;
  std::string remoteAreaName;
};
// The accepting side: the 32-byte area name, the answer byte, then the area's authenticator,
// all within the engine's handshake time-out.
AcceptedKey RecvKey(Engine& engine, ByteStream& conn, const std::string& name);
// Runs the accepting handshake on a new connection and admits it, or closes it.
void newConnect(Engine& engine, std::shared_ptr<ByteStream> conn);
// The same for a connection on a loop: the area-name step there, the authenticator on the pool.
void AcceptOnLoop(Engine& engine, std::shared_ptr<ByteStream> conn);

// The dialling side's part for one outgoing session: dial, authenticate, attach.
KeyResult Connect(Engine& engine, Client& c);
platform::error::Result<Dialled> AddClientConn(Engine& engine, std::string_view areaName,
                                               const std::string& ip, uint32_t port, bool powerful,
                                               const std::string& onlyAddOneSess);
platform::error::Result<std::pair<std::shared_ptr<Client>, std::any>> GetConnectInfoByIpAddr(
    Engine& engine, std::string_view areaName, const std::string& ip, uint32_t port);
void AddConnectBySessionAndNode(Engine& engine, std::string_view areaName,
                                const std::shared_ptr<Client>& s, std::any params);

// The pause after a failed accept: from 5 ms, doubling up to 1 s, back to 5 ms on a success.
class Backoff {
 public:
  std::chrono::milliseconds Next();
  void Reset() { next_ = kFirst; }

 private:
  static constexpr std::chrono::milliseconds kFirst{5}, kMax{1000};
  std::chrono::milliseconds next_ = kFirst;
};

// Accept loops running in this process, of every engine.
int AcceptLoopsRunning();

}  // namespace quellnet::engine::tcp
