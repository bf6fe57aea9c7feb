#pragma once

// The object through which a host talks to the overlay: neighbour requests that wait for their
// answer, multicasts kept in the local cache and announced by hash, and the broadcast of such
// an announcement to groups of peers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "quellnet/message_center/message.h"
#include "quellnet/nodeStore/address.h"
#include "utils/clock.h"

namespace quellnet::engine {
class Engine;
class SendWaiter;
}  // namespace quellnet::engine
namespace quellnet::nodeStore {
class NodeManager;
}
namespace quellnet::protos {
class MessageMulticast;
}
namespace utils {
class LevelDB;
}

namespace quellnet::message_center {

// Stores the encoded record in the multicast cache under the message hash.
platform::error::Error AddMessageCache(const std::string& hash,
                                       const protos::MessageMulticast& msgBytes,
                                       utils::LevelDB& levelDB);

// The 54-byte cache key of a multicast with this 32-byte hash.
platform::error::Result<std::string> MessageCacheKey(const std::string& hash);

class MessageCenter {
 public:
  struct Options {
    // Waits for answers and acknowledgements, and the cache cleaning's schedule and age; the
    // real clock when null.
    utils::Clock* clock = nullptr;
    // When set, the wait of a neighbour request is counted on this clock instead.
    platform::clock::Clock* neighborWaitClock = nullptr;
  };

  // The node table and the engine outlive the centre. The cache is cleaned of old multicasts
  // every CLEAN_DATA_TIME while the centre lives.
  MessageCenter(std::shared_ptr<nodeStore::NodeManager> nodeManager, engine::Engine& sessionEngine,
                std::shared_ptr<utils::LevelDB> levelDB, std::string areaName, Options options);
  MessageCenter(std::shared_ptr<nodeStore::NodeManager> nodeManager, engine::Engine& sessionEngine,
                std::shared_ptr<utils::LevelDB> levelDB, std::string areaName)
      : MessageCenter(std::move(nodeManager), sessionEngine, std::move(levelDB),
                      std::move(areaName), Options{}) {}
  ~MessageCenter();
  MessageCenter(const MessageCenter&) = delete;
  MessageCenter& operator=(const MessageCenter&) = delete;

  // Sends the request to a direct neighbour on the first session to it and waits for the answer
  // that comes back on that session. A timeout of 0 sends with the engine's default and waits
  // waitRequstTime seconds.
  platform::error::Result<std::optional<std::string>> SendNeighborMsgWaitRequest(
      uint64_t msgid, const Address& recvid, const std::optional<std::string>& content,
      std::chrono::nanoseconds timeout);

  // Stores the message in the cache and announces its hash to the logic, client and proxy
  // peers. Fails when the message cannot be stored; unreachable peers are no failure.
  platform::error::Error SendMulticastMsg(uint64_t msgid,
                                          const std::optional<std::string>& content);

  // Announces the hash to each peer once, in the first list that names it, list after list, at
  // most CPUNUM peers' sends on their way at a time. The frames go to the sessions' send queues:
  // no task is started. White-list peers must acknowledge within 4 s of their frame's write; any
  // that does not gives "wait message timeout", the others are served all the same.
  platform::error::Error BroadcastsAll(uint64_t msgid, uint64_t p2pMsgid,
                                       const std::vector<nodeStore::AddressNet>& whiltlistNodes,
                                       const std::vector<nodeStore::AddressNet>& superNodes,
                                       const std::vector<nodeStore::AddressNet>& proxyNodes,
                                       const std::string& hash);

  // One pass of the cache cleaning: drops every record whose message was created more than
  // MsgCacheTimeOver seconds ago, MAX_CLEAN_DATA_LENGTH to a write. Returns how many went.
  platform::error::Result<size_t> CleanMessageCache();

  const std::string& AreaName() const { return areaName; }

 private:
  // One peer's announcement, queued on its sessions.
  struct Announced {
    std::shared_ptr<engine::SendWaiter> written;  // null when nothing was queued
    std::string tag;  // a white-list peer's acknowledgement, registered until it is awaited
  };
  // Queues the announcement on the first session to sid with packet id msgid (reply: a
  // white-list peer, whose acknowledgement is registered first), or else on every session to
  // sid with packet id 2. A send that throws is reported, and counts as nothing queued.
  Announced broadcastsOne(uint64_t msgid, uint64_t p2pMsgid, const nodeStore::AddressNet& sid,
                          const std::string& hash, bool reply);
  MessageHead OwnHead() const;
  void CleanLoop(std::stop_token st);

  const std::shared_ptr<nodeStore::NodeManager> nodeManager;
  engine::Engine& sessionEngine;
  const std::shared_ptr<utils::LevelDB> levelDB;
  const std::string areaName;
  utils::Clock& clock_;
  platform::clock::Clock* const neighborWaitClock_;
  std::jthread cleaner_;  // last: it reaches everything above
};

}  // namespace quellnet::message_center
