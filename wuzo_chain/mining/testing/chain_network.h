#pragma once

// A chain network for tests: N chain nodes, each on a node of the overlay's multi-node test host
// (memnet, every pair of nodes linked), all on one ManualClock. The network starts from one
// genesis: node 0 is the first witness and builds block 1, which pays the initial balances and
// carries the deposits of the first witnesses; every node makes the same first group and counts
// block 1 the same way. The nodes then count as synchronised, and the witnesses of the election
// after block 1 look up each other's network addresses, as a new election makes them do.
//
// Messages between chain nodes go point to point over memnet: a multicast is one packet to every
// other node. Each received message goes to the handler registered for its id at the receiving
// node; the handlers of one id run one after the other on a task of the node's clock, and a
// request's handler's result travels back to the asker, who waits for it on the node's clock.
// 10201, 10208, 10216, 10217 and 20322 are routed to the node's own receivers from the start,
// and the sync requests 10202, 10206, 10209, 10218 and 10234 to the node's responders, so that
// block sync over Peers() gets its answers from the other nodes.
//
// Time moves only in Advance, step by step. After each step Advance waits until the network is
// quiet: no chain message on the wire or waiting for its handler, no handler or other task of
// the clock able to run, no received transaction waiting for its check. The overlay's own
// traffic (sessions, heartbeats) is not waited for. Within one step timers and waits end in
// time order, each only once the chain messages sent before it have reached their handlers'
// queues: a message takes no time of the clock, and its arrival does not race the later timers
// of its step however fast the overlay's threads run on a loaded machine. A received
// transaction's check is waited for only between steps, so a step should be short against the
// block time and the request timeouts. A handler that blocks on a lock whose holder waits on
// the clock keeps the network from ever being quiet, as it would keep a real node from
// answering, and so does a chain message that never arrives: Advance then never returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "quellnet/message_center/testing/test_host.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/block/genesis.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/sync.h"
#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/mining/consensus/whitelist.h"
#include "wuzo_chain/mining/sync/chain_start.h"
#include "wuzo_chain/mining/testing/test_node.h"

namespace wuzo_chain::mining::testing {

using platform::clock::Duration;
using platform::clock::testing::ManualClock;

class ChainNetwork;
class ChainNode;
struct ChainNodeGate;

struct ChainNetworkOptions {
  int nodes = 3;
  // Nodes 0 to witnesses - 1 are the first witnesses; node 0 builds block 1.
  int witnesses = 3;
  // Paid by block 1 to every node's coinbase.
  uint64_t balance = 1'000'000'000'000;
  // Further balances of block 1.
  std::vector<Vout> balances = {};
  // How far one step of Advance moves the clock.
  Duration step = std::chrono::milliseconds(100);
  // Starts every node's whitelist ticker.
  bool whitelistTicker = false;
  // The schedule's block time, in nanoseconds.
  int64_t blockTime = config::Mining_block_time;
  // Called for every node before its schedule is made, to fill in what its slot tasks do. They
  // are called from the clock's timers, on the thread that calls Advance: whatever waits (a
  // request, a lock) must run in a task of the node's clock that they start.
  std::function<void(ChainNode&, ScheduleContext&)> schedule = nullptr;
};

// How ChainNetwork::Restart starts a node again.
struct RestartOptions {
  // Keeps what the temporary store wrote to disk, its last snapshot with it, and starts the
  // node as a host does (ChainNode::StartChain), instead of emptying the temporary store and
  // replaying the stored chain from block 1.
  bool fromSnapshot = false;
  // With fromSnapshot, the new node saves snapshots this many heights apart
  // (ChainNode::SaveSnapshots); 0 saves none.
  uint64_t snapshotInterval = 0;
};

// One chain node: a test node whose coinbase seed is its index + 1, its schedule, chain core,
// whitelist and overlay node.
class ChainNode {
 public:
  // A handler gets the sender's network address and the content; what it returns is the answer
  // to a request (nothing: an absent answer) and is dropped for other messages.
  using Handler =
      std::function<std::optional<std::string>(const NetAddr& from, const std::string& content)>;

  ChainNode(ChainNetwork& net, int index);
  ~ChainNode();
  ChainNode(const ChainNode&) = delete;
  ChainNode& operator=(const ChainNode&) = delete;

  int Index() const { return index_; }
  // The overlay node id, which the whitelist and the requests name the node by.
  const NetAddr& NetAddress() const;
  AddressCoin Coinbase();
  uint8_t Seed() const { return static_cast<uint8_t>(index_ + 1); }

  TestNode& Node() { return *node_; }
  Chain& LongChain() { return node_->LongChain(); }
  WitnessChain& Schedule() { return *wc_; }
  ChainCore& Core() { return *core_; }
  CountEnv& Count() { return *count_; }
  Whitelist& WitnessList() { return *whitelist_; }
  // The node's neighbours as block sync sees them; requests wait on the node's clock.
  PeerNet& Peers();
  // For the requests of block sync, over Peers.
  SyncContext& Sync() { return sync_; }

  // Replaces the handler of msgid, the node's own receiver included.
  void Handle(uint64_t msgid, Handler h);
  // To every other node; ERROR_offline while the node is offline.
  Error Multicast(uint64_t msgid, const std::string& content);
  // To one node, no answer awaited.
  Error SendP2p(uint64_t msgid, const NetAddr& to, const std::string& content);
  // To one node, its answer awaited on the node's clock for at most timeout: an absent answer
  // when its handler answered nothing, ERROR_wait_msg_timeout when none came back in time. Call
  // it from a task of the node's clock (a handler, a slot task), so that Advance can run while it
  // waits.
  Result<std::optional<std::string>> Request(uint64_t msgid, const NetAddr& to,
                                             const std::optional<std::string>& content,
                                             Duration timeout);

  // Offers tx to the node's pool and multicasts it (10208), as a node's builders do; the pool's
  // verdict.
  Error Submit(const TxRef& tx);
  // The counted height and the state digest.
  uint64_t Height();
  std::string Digest();
  bool Online() const;

  // Lets the import save snapshots through the node's registry, at least interval heights apart
  // once the last one lies above that: the chain registered as a host registers it.
  Error SaveSnapshots(uint64_t interval);
  // Starts the node as a host does (ChainStart::Start): the stored snapshot restored, then on
  // the node's tasks the first download and the sync drivers. Once per node; false when the
  // drivers' task could not start.
  bool StartChain();
  // Null before StartChain.
  ChainStart* Start() { return start_.get(); }
  // How often the sync drivers asked for the program to start again; a test node only counts.
  int RestartRequests() const { return restarts_.load(); }

 private:
  friend class ChainNetwork;
  class NetArea;
  class NetWhitelist;
  class NetPeers;
  struct Inbox;
  struct Pending;

  quellnet::message_center::testing::TestNode& Host();
  Error SendPacket(const NetAddr& to, uint64_t msgid, const std::optional<std::string>& content,
                   const std::string& token, bool answer);
  // On the overlay's threads: true when the packet was one of the chain network's.
  bool Receive(quellnet::message_center::Message& m);
  // Into the inbox or to the waiting request.
  void Deliver(const quellnet::message_center::Message& m);
  void Dispatch(Inbox& box, std::stop_token st);
  // The chain's start, made once; it registers the chain with the node's registry.
  Error MakeStart();

  ChainNetwork& net_;
  const int index_;
  std::unique_ptr<TestNode> node_;
  std::unique_ptr<CountEnv> count_;
  std::unique_ptr<NetWhitelist> whitelistNet_;
  std::unique_ptr<Whitelist> whitelist_;
  std::shared_ptr<WitnessChain> wc_;
  std::unique_ptr<ChainCore> core_;
  std::unique_ptr<NetPeers> peers_;
  SyncContext sync_;
  std::unique_ptr<SyncNode> syncNode_;
  std::unique_ptr<ChainStart> start_;
  std::atomic<int> restarts_{0};

  std::atomic<bool> online_{true};
  std::shared_ptr<ChainNodeGate> gate_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Inbox>> inboxes_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  uint64_t nextToken_ = 0;
};

class ChainNetwork {
 public:
  // Makes the nodes and their genesis; a failure is reported through Failure().
  explicit ChainNetwork(ChainNetworkOptions options = {});
  ~ChainNetwork();
  ChainNetwork(const ChainNetwork&) = delete;
  ChainNetwork& operator=(const ChainNetwork&) = delete;

  // Empty when the network was made.
  const platform::error::Error& Failure() const { return err_; }
  int Size() const { return static_cast<int>(nodes_.size()); }
  ChainNode& operator[](int i) { return *nodes_[i]; }
  ManualClock& Clock() { return clock_; }
  quellnet::message_center::testing::TestNet& Overlay() { return overlay_; }
  const GenesisSettings& Genesis() const { return genesis_; }
  // Block 1 as every node imported it.
  const std::string& GenesisBytes() const { return block1_; }

  // A node joining now: linked to every node, block 1 taken as from a neighbour, no later block.
  Result<ChainNode*> AddNode();
  // Node i stopped and started again on its stores, on the same overlay node: its temporary
  // store starts empty, it takes block 1 from its main store and replays the chain it stored;
  // or, fromSnapshot, it restores its last snapshot and catches up from there. What its stores
  // had not yet written is lost, as in a crash. The old node's references are gone.
  Result<ChainNode*> Restart(int i, RestartOptions options = {});
  // An offline node neither sends nor receives; what was sent to it meanwhile is lost.
  void SetOnline(int i, bool online);
  // From now on each chain message reaches its handler's queue after a delay of the clock drawn
  // evenly from [0, max) by a generator seeded with seed, as on a network whose delays vary: an
  // answer may then overtake a message sent before it. Zero delivers at once again. Settle does
  // not deliver what is delayed; Advance does, when its time comes.
  void SetLatency(Duration max, uint64_t seed = 1);

  // Moves the clock by d, step by step, waiting for a quiet network after every step. False
  // when a message or a check stayed pending for a minute of real time between steps, which
  // only a fault does.
  bool Advance(Duration d);
  // Waits for a quiet network without moving the clock.
  bool Settle();

  // Whether every online node has the same counted height, and the same state digest.
  bool SameHeights();
  bool SameDigests();

 private:
  friend class ChainNode;
  // Makes n's node, on a new overlay node linked to every other unless it has one; genesis comes
  // after.
  platform::error::Error Make(ChainNode& n, std::shared_ptr<platform::leveldb::MemEnv> mem = {});
  enum class From { kNetwork, kStore, kSnapshot };
  // Registers n's receivers, takes block 1 (from the network, else from n's store) and counts
  // it; from a snapshot, n's start runs first and block 1 is not taken again.
  platform::error::Error Join(ChainNode& n, From from = From::kNetwork);
  // A message is on its way: from its send until its handler has it, or it was dropped.
  void Sent();
  void Done();
  // Something happened that Settle must look at again.
  void Touch();
  bool ChecksPending();

  const ChainNetworkOptions options_;
  platform::error::Error err_;
  ManualClock clock_;
  // Before the overlay, whose threads count what they deliver until they end.
  std::mutex mu_;
  std::vector<NetAddr> addrs_;  // of the nodes, by index
  std::condition_variable changed_;
  size_t inflight_ = 0;
  uint64_t sends_ = 0;
  Duration latency_{0};  // guarded by mu_
  std::mt19937_64 rng_;  // guarded by mu_
  quellnet::message_center::testing::TestNet overlay_{0};
  GenesisSettings genesis_;
  std::string block1_;
  std::vector<std::unique_ptr<ChainNode>> nodes_;
};

// The slot of the next block as node n's schedule has it, and the block it follows (the newest
// placed one, counted or not); null when n has no counted block.
std::pair<Witness*, Block*> NextSlot(ChainNode& n);

// The next block of the schedule as node `at` sees it, carrying txs, with the round's reward
// first where a new election begins: signed by its slot's witness and co-signed by the
// election's others. The clock is moved to the slot's time. Null when the block cannot be made
// (a slot of a witness outside the network, a reward or signature that fails, no quiet network).
BlockHeadVORef NextBlock(ChainNetwork& net, int at, std::vector<TxRef> txs);

// Node `at` imports its own copy of b and multicasts it, as a producer does, then waits for a
// quiet network; no node shares the caller's transaction objects.
Error Deliver(ChainNetwork& net, int at, const BlockHeadVORef& b);

}  // namespace wuzo_chain::mining::testing
