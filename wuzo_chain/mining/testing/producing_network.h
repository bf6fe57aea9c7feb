#pragma once

// A chain network whose nodes produce and co-sign their own blocks: each node's slot tasks are
// its producer's and its 10230 handler its co-signer. Nodes that join later or start again get a
// producer of their own too, so a node elected later produces its slots.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wuzo_chain/mining/consensus/cosign.h"
#include "wuzo_chain/mining/consensus/production.h"
#include "wuzo_chain/mining/testing/chain_network.h"

namespace wuzo_chain::mining::testing {

// The producer and co-signer of one node of a chain network.
class Producing final : public ProductionNet {
 public:
  explicit Producing(int index) : index_(index) {}

  // Binds the producer and co-signer to node index_ of net, once it has joined.
  void Attach(ChainNetwork& net);

  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override;
  std::vector<std::string> GetWhiltListNodes() override;
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(uint64_t msgid,
                                                                const std::string& to,
                                                                const std::string& content,
                                                                Duration timeout) override;

  struct Build {
    Error err;
    int64_t afterSlot;  // seconds from the slot's time to the build's end
  };
  std::vector<Build> Builds();
  // The co-signer waits this long on the node's clock before it looks at a request, as a slow
  // node does; none unless set.
  void SetAnswerDelay(Duration d) { answerDelay_.store(d); }

  Producer producer{ProductionContext{}};
  std::unique_ptr<Cosigner> cosigner;

 private:
  const int index_;
  std::atomic<Duration> answerDelay_{Duration::zero()};
  ChainNetwork* net_ = nullptr;
  std::mutex mu_;
  std::vector<Build> builds_;
};

class ProducingNetwork {
 public:
  // The witnesses of block 1 learn each other's network addresses before it returns.
  explicit ProducingNetwork(ChainNetworkOptions o = {});
  // The nodes, and with them every slot task, go before the producers.
  ~ProducingNetwork();
  ProducingNetwork(const ProducingNetwork&) = delete;
  ProducingNetwork& operator=(const ProducingNetwork&) = delete;

  // Empty when the network was made and its witnesses found each other.
  const Error& Failure() const { return err_; }
  ChainNode& operator[](int i) { return (*net)[i]; }
  // The producer of node i.
  Producing& Part(int i);

  // A producing node joining now (ChainNetwork::AddNode).
  Result<ChainNode*> AddNode();
  // Node i started again (ChainNetwork::Restart) with a new producer; the old one lives on
  // until the network ends, since the old node's last tasks may still name it.
  Result<ChainNode*> Restart(int i, RestartOptions options = {});

  // The stored head at height on node i.
  BlockHeadRef Head(int i, uint64_t height);
  // The id of the last transaction of class cls that node 0 counted.
  std::string Counted(uint64_t cls);
  // Advances slot by slot until pred holds on every node (at most a minute of the clock); true
  // when it does and the nodes then share their heights and state (within kCatchUp).
  bool CountedEverywhere(const std::function<bool(ChainNode&)>& pred);

  // A node whose work-mode lock is taken when a block comes (by its own slot's work, say)
  // imports the block at its next look at the lock, a few milliseconds of the clock later: right
  // after a slot the nodes may stand a block apart. This much of the clock lets every node import
  // the slot's block, and ends before the next slot.
  static constexpr Duration kCatchUp = std::chrono::milliseconds(500);
  // Moves the clock in short steps, for at most within, until pred holds; true once it does.
  bool AdvanceUntil(Duration within, const std::function<bool()>& pred);

  std::unique_ptr<ChainNetwork> net;

 private:
  std::mutex mu_;  // over parts_: the schedule hook runs while a node is made
  std::vector<std::unique_ptr<Producing>> parts_;
  std::vector<std::unique_ptr<Producing>> retired_;
  Error err_;
};

}  // namespace wuzo_chain::mining::testing
