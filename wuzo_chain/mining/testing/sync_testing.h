#pragma once

// Fixtures of the sync tests: one-witness nodes on a shared manual clock that build, sign and
// import their own blocks, and a neighbour set that answers through the peers' responders.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "wuzo_chain/mining/block/genesis.h"
#include "wuzo_chain/mining/sync/sync_block_more.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining::synctest {

using platform::clock::testing::ManualClock;

// A node whose only witness is the key of seed 1; every node of a test shares its genesis.
class Node : public testing::ProducerNode {
 public:
  explicit Node(ManualClock& clock, std::shared_ptr<platform::leveldb::MemEnv> mem = nullptr)
      : ProducerNode({.memEnv = std::move(mem), .clock = &clock}) {}

  // The genesis block, built and imported.
  BlockHeadVORef MakeGenesis();
  Error ImportGenesis(const BlockHeadVORef& g1) { return ImportGenesisBlock(*core, g1); }
  // A signed block for the next slot with the round reward and a pay of value from seed 2.
  BlockHeadVORef Produce(uint64_t value);
  Error Import(const BlockHeadVORef& b) { return import(b); }
  // Produces and imports n blocks; their bundles.
  std::vector<BlockHeadVORef> Grow(int n);

  db::leveldb::LevelDB& main() { return node->LevelDB(); }
  bool Stored(const std::string& hash) { return Head(hash) != nullptr; }
  // The stored head of hash; null when none.
  BlockHeadRef Head(const std::string& hash);
  // Every stored head and transaction record.
  std::map<std::string, std::string> Blocks();
  std::string Digest();

  uint64_t nonce = 0;
};

// Neighbours by address, each answering through its node's responders unless a test's hook
// answers first.
class Peers final : public PeerNet {
 public:
  void Add(const AddressNet& addr, ChainCore* core);
  std::vector<AddressNet> GetLogicNodes() override;
  std::vector<AddressNet> GetNodesClient() override { return {}; }
  std::string SessionName(const AddressNet& peer) override { return peer; }
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(
      uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content,
      Duration timeout) override;
  quellnet::SpeedTable& Speeds() override { return speeds_; }

  // Requests of msgid so far.
  int Asked(uint64_t msgid);
  // Answers in place of the peer when it gives a value.
  using Hook = std::function<std::optional<Result<std::optional<std::string>>>(
      uint64_t msgid, const std::string& payload)>;
  void SetHook(Hook h);
  // Runs at each request before it is answered.
  void OnAsk(std::function<void(uint64_t)> f);

 private:
  std::mutex mu_;
  std::map<AddressNet, ChainCore*> nodes_;
  std::map<uint64_t, int> asked_;
  Hook hook_;
  std::function<void(uint64_t)> onAsk_;
  quellnet::SpeedTable speeds_;
};

// The synchronisation of node over peers.
std::unique_ptr<SyncNode> MakeSync(Node& node, PeerNet& peers);

// A height answer.
std::string HeightAnswer(uint64_t h);

}  // namespace wuzo_chain::mining::synctest
