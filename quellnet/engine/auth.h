#pragma once

// The authenticator of one area, supplied by the host program: the accepting side's exchange
// after the area-name step, and the dialling side's whole handshake.

#include <any>
#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "quellnet/engine/conn.h"

namespace quellnet::engine {

class Session;

// What a handshake learned. The remote name is the peer's node id bytes held as text.
struct KeyResult {
  std::string remoteName;
  std::string machineID;
  int64_t setGodTime = 0;
  std::any params;
  std::string connectKey;
  int64_t connVer = 0;
  bool isSuper = false;  // dialling side only; unused by the engine
  platform::error::Error err;
};

class Auth {
 public:
  virtual ~Auth() = default;
  virtual std::string GetAreaName() = 0;
  virtual KeyResult RecvKey(ByteStream& conn, const std::string& name) = 0;
  virtual KeyResult RecvQuicKey(QuicConn& conn, ByteStream& stream, const std::string& name) = 0;
  virtual KeyResult RecvWsKey(MessageConn& conn, const std::string& name) = 0;
  virtual KeyResult SendKey(ByteStream& conn, Session& s, const std::string& serverName,
                            bool toGodAddr) = 0;
  virtual KeyResult SendQuicKey(QuicConn& conn, ByteStream& stream, Session& s,
                                const std::string& serverName, bool toGodAddr) = 0;
  virtual KeyResult SendWsKey(MessageConn& conn, Session& s, const std::string& serverName,
                              bool toGodAddr) = 0;
};

extern const platform::error::Error Error_different_netid;  // "netid different"
extern const platform::error::Error Error_node_connecting;  // "Node is connnecting"
extern const platform::error::Error Error_node_unwanted;    // "node unwante"

}  // namespace quellnet::engine
