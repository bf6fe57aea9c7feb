#pragma once

// One overlay node: its identity, addresses, marks and versions, and the open sessions to it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "quellnet/nodeStore/address.h"

namespace quellnet::engine {
class Session;
}

namespace quellnet::nodeStore {

using SessionPtr = std::shared_ptr<engine::Session>;

// A 32-byte public key as the key store hands it out.
using Key = std::array<uint8_t, 32>;

// A node's class in the node table.
using NodeClass = int;
inline constexpr NodeClass Node_type_all = 0;
inline constexpr NodeClass Node_type_logic = 1;
inline constexpr NodeClass Node_type_client = 2;
inline constexpr NodeClass Node_type_proxy = 3;
inline constexpr NodeClass Node_type_other = 4;
inline constexpr NodeClass Node_type_white_list = 5;
inline constexpr NodeClass Node_type_oneByone = 6;

// A node's identity: its id, its Ed25519 key, and its X25519 key bound to the Ed25519 key by a
// signature over V and CPuk.
struct IdInfo {
  AddressNet Id;
  std::string EPuk;
  Key CPuk{};
  uint32_t V = 0;
  std::string Sign;

  // Signs V and CPuk with a 64-byte Ed25519 private key (seed, then public key). Any other
  // length fails and leaves Sign as it was.
  platform::error::Error SignDHPuk(std::span<const uint8_t> privateKey);
  // Whether Sign verifies under EPuk. It covers V and CPuk only: it says nothing of Id.
  bool CheckSignDHPuk() const;
  platform::error::Result<std::string> Proto() const;
};

// Whether an identity a peer sent fits the session it came on: the signature holds, Id is the
// address of EPuk, and Id is the session's peer (a session's name is its peer's id). It proves
// nothing of the peer: the signature covers V and CPuk and no fresh challenge, so a copy of
// another node's record passes it. The proof that a peer holds the key behind its id belongs to
// the area authenticator the host supplies, which names a session only after the peer has
// signed a challenge from the accepting side with that key; this check then ties a record to
// the name so proved. The node table itself admits any record.
bool VerifyIdInfo(const IdInfo& idinfo, std::string_view sessionPeerName);

class Node {
 public:
  Node() = default;
  // A copy shares the sessions, not the lock.
  Node(const Node& o);
  Node& operator=(const Node& o);

  ::quellnet::nodeStore::IdInfo IdInfo;
  std::atomic<uint32_t> IsSuper{0};
  std::string Addr;
  uint16_t TcpPort = 0;
  bool IsApp = false;
  int64_t MachineID = 0;
  std::string MachineIDStr;
  uint64_t Version = 0;
  std::chrono::system_clock::time_point lastContactTimestamp{};
  NodeClass Type = Node_type_all;
  mutable std::shared_mutex Lock;  // guards Sessions
  std::vector<SessionPtr> Sessions;
  bool SetGod = false;
  int64_t SetGodTime = 0;
  uint16_t QuicPort = 0;
  std::string DevName;
  int64_t ConnVer = 0;
  uint16_t WsPort = 0;
  uint16_t WssPort = 0;

  void FlashOnlineTime() { lastContactTimestamp = std::chrono::system_clock::now(); }
  std::chrono::system_clock::time_point GetOnlineTime() const { return lastContactTimestamp; }
  void AddSession(SessionPtr s);
  std::vector<SessionPtr> GetSessions();
  // Removes every session with the given one's index; true when any went.
  bool RemoveSession(const engine::Session& s);
  // Whether a session with another index is open.
  bool CheckHaveOtherSessions(const engine::Session& s) const;
  bool HasSessions() const {
    std::shared_lock lock(Lock);
    return !Sessions.empty();
  }
  bool GetIsSuper() const { return IsSuper.load() == 1; }
  void SetIsSuper(bool on) { IsSuper.store(on ? 1 : 0); }
  platform::error::Result<std::string> Proto() const;
};

using NodePtr = std::shared_ptr<Node>;

// The JSON forms a host shows or exchanges: byte strings as padded standard base64, CPuk as an
// array of its 32 numbers; the time, class, lock, sessions and the secure WebSocket port are
// left out.
std::string IdInfoJSON(const IdInfo& id);
std::string NodeJSON(const Node& n);
platform::error::Result<IdInfo> IdInfoFromJSON(std::string_view json);
platform::error::Result<Node> NodeFromJSON(std::string_view json);

}  // namespace quellnet::nodeStore
