#pragma once

// How a witness node learns the network addresses of the other witnesses of its elections, so
// that co-signing can ask them: wanted chain addresses are multicast (10216), their holders
// answer point to point with a signed claim (10217), and the asker whitelists the claimed node
// in the overlay. Addresses that leave the elected set leave the whitelist some groups later.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::protos {
class RepeatedBytes;
}

namespace wuzo_chain::mining {

class Chain;
class NodeState;

using platform::error::Error;
using NetAddr = std::string;

// What the whitelist uses of the node's overlay area.
class WhitelistNet {
 public:
  virtual ~WhitelistNet() = default;
  virtual Error SendMulticastMsg(uint64_t msgid, const std::string& content) = 0;
  // To one node, no answer awaited.
  virtual Error SendP2pMsg(uint64_t msgid, const NetAddr& to, const std::string& content) = 0;
  virtual bool AddWhiteList(const NetAddr& id) = 0;
  virtual bool DelWhiteList(const NetAddr& id) = 0;
};

// Waits through 5 s ten times, then 30 s for ever; Reset starts over from any task.
class StepBackoff {
 public:
  explicit StepBackoff(platform::clock::Clock& clock);
  // Waits the current step's delay (stored in waited) and moves on; false when st stopped it.
  bool Wait(std::stop_token st, platform::clock::Duration* waited = nullptr);
  void Reset() { step_.store(0); }

 private:
  platform::clock::Clock& clock_;
  std::vector<platform::clock::Duration> delays_;
  std::atomic<size_t> step_{0};
};

// State, Clock and Net are required and outlive the whitelist.
struct WhitelistContext {
  NodeState* State = nullptr;
  platform::clock::Clock* Clock = nullptr;
  // Runs the ticker and the lookups of new elections; null runs lookups on the caller.
  platform::clock::TaskStarter* Tasks = nullptr;
  keystore::adapter::KeystoreInterface* Keystore = nullptr;
  std::string Password;  // unlocks the keys whose holder this node answers for
  WhitelistNet* Net = nullptr;
  NetAddr Self;                // this node's network address
  std::string StartBlockHash;  // of the chain this node follows
  // How far an answer's time may lie from this node's clock.
  platform::clock::Duration MaxSkew = std::chrono::seconds(60);
};

class Whitelist {
 public:
  explicit Whitelist(WhitelistContext ctx);
  // Stops the ticker and waits for it to end.
  ~Whitelist();
  Whitelist(const Whitelist&) = delete;
  Whitelist& operator=(const Whitelist&) = delete;

  // Starts the ticker as a task of the context's starter; it ends when the starter stops it.
  void Start();
  void loopAddWitnessTicker(std::stop_token st);
  // Multicasts the wanted addresses that are not whitelisted yet.
  void loopAddWitness();
  std::optional<NetAddr> findWitnessAddrNet(const AddressCoin& addr);
  std::optional<NetAddr> findWitnessAddrNet(const std::string& key);
  // A new election's witnesses, in election order.
  void AddWitnessAddrNets(Chain& chain, const std::vector<AddressCoin>& addrs);
  void delayRemoveWhitelist(const std::string& key);
  void LookupWitnessAddrNet(const protos::RepeatedBytes* record);
  // What the election runs for a new election of chain (the schedule's AddWitnessAddrNets).
  std::function<void(std::vector<AddressCoin>)> Hook(Chain& chain);

  // 10216 from the node from: answers for every listed address whose key this node holds.
  Error ReceiveFindWitness(const NetAddr& from, const std::string& content);
  // 10217: whitelists the claimed node when the claim is one this node asked for and holds.
  Error ReceiveFindWitnessRecv(const std::string& content);

  // The 10217 answer of the key's holder: chain address, network address, start block hash,
  // Unix seconds as 8 bytes little-endian, and the Ed25519 signature over the four.
  static std::string BuildAnswer(const AddressCoin& addr, const NetAddr& net,
                                 const std::string& startHash, int64_t unixSeconds,
                                 std::span<const uint8_t> prk);

  StepBackoff& Backoff() { return backoff_; }

 private:
  std::shared_ptr<Chain> LongChain() const;
  void delayRemoveWhitelist(Chain& chain, const std::string& key);

  WhitelistContext ctx_;
  StepBackoff backoff_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable ended_;
  bool running_ = false;
};

}  // namespace wuzo_chain::mining
