/*
 * Runs several chain nodes in one process, joined by overlay sessions and driven by one shared
 * clock that moves when a test advances it. SendPacket hands a message to the overlay, Receive
 * takes it at the other end, Deliver queues it by message id, and a Dispatch task runs the handler
 * and sends back an answer. The network counts messages in flight, and Settle waits until that
 * count, the check queues and the clock's tasks are quiet. A node goes through Make, then
 * MakeFirstGroup unless it starts from a snapshot, then Join.
 */
#include "wuzo_chain/mining/testing/chain_network.h"

#include <leveldb/env.h>

#include <deque>
#include <shared_mutex>
#include <thread>

#include "keystore/adapter/crypto/crypto.h"
#include "quellnet/config/config.h"
#include "quellnet/message_center/routing.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_store_load.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/round_reward.h"
#include "wuzo_chain/mining/consensus/receive_block.h"
#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/sync/sync_responders.h"
#include "wuzo_chain/mining/testing/state_digest.h"

namespace wuzo_chain::mining::testing {

namespace {

namespace host = quellnet::message_center::testing;
namespace mc = quellnet::message_center;
namespace qcfg = quellnet::config;
namespace cfg = wuzo_chain::config;

// Marks the chain network's packets, which its nodes take out of the overlay's routing.
constexpr uint64_t kMark = 0x636861696e6e6574;
// Only a fault makes a message or a check stay pending this long.
constexpr auto kGrace = std::chrono::seconds(60);
// A dispatcher with nothing to do waits this long on the clock, or until a message wakes it.
constexpr Duration kIdleWait = std::chrono::hours(24);

}  // namespace

// Lets the overlay's threads reach the node only while it exists.
struct ChainNodeGate {
  // Held shared while a packet is handled and exclusively when the node goes, so destruction waits
  // for handling under way and later packets find a null node.
  std::shared_mutex mu;
  ChainNode* node = nullptr;
  ChainNetwork* net = nullptr;  // counts what arrives while no node is there
};

// The queue of one message id. A single dispatcher works it off, so messages of one id are handled
// one at a time in order of arrival, while different ids can run side by side.
struct ChainNode::Inbox {
  struct Incoming {
    NetAddr from;
    std::string content;
    std::string token;  // a request's; empty for other messages
  };
  uint64_t msgid = 0;
  // Guarded by the node's lock.
  Handler handler;
  std::deque<Incoming> queue;
  std::stop_source wake;
  bool waiting = false;
};

// A request waiting for its answer, shared by the caller and the pending_ map. The flag is needed
// because a peer may answer with no content, which leaves answer as empty as if nothing had come.
struct ChainNode::Pending {
  bool answered = false;
  std::optional<std::string> answer;
  std::stop_source done;
};

// Gives the node's code its keystore and turns its multicasts into packets of this network. It is
// created while the node is still being built, so it just stores the references and uses them when
// called.
class ChainNode::NetArea final : public services::Area {
 public:
  NetArea(ChainNode& n, FakeKeystore& ks) : n_(n), ks_(ks) {}
  keystore::adapter::KeystoreInterface* Keystore() override { return &ks_; }
  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override {
    return n_.Multicast(msgid, content);
  }

 private:
  ChainNode& n_;
  FakeKeystore& ks_;
};

// Sends the whitelist's messages on the counted packet path, while the whitelist entries
// themselves are kept by the overlay node.
class ChainNode::NetWhitelist final : public WhitelistNet {
 public:
  explicit NetWhitelist(ChainNode& n) : n_(n) {}
  Error SendMulticastMsg(uint64_t msgid, const std::string& content) override {
    return n_.Multicast(msgid, content);
  }
  Error SendP2pMsg(uint64_t msgid, const NetAddr& to, const std::string& content) override {
    return n_.SendP2p(msgid, to, content);
  }
  bool AddWhiteList(const NetAddr& id) override { return n_.Host().nm->AddWhiteList(id); }
  bool DelWhiteList(const NetAddr& id) override { return n_.Host().nm->DelWhiteList(id); }

 private:
  ChainNode& n_;
};

class ChainNode::NetPeers final : public PeerNet {
 public:
  explicit NetPeers(ChainNode& n) : n_(n) {}
  // Nodes that are offline stay in the list. A request to one is dropped on arrival and ends in a
  // timeout, as with a neighbour that has gone silent.
  std::vector<AddressNet> GetLogicNodes() override {
    std::vector<AddressNet> out;
    std::lock_guard l(n_.net_.mu_);
    for (const auto& a : n_.net_.addrs_) {
      if (a != n_.NetAddress()) out.push_back(a);
    }
    return out;
  }
  std::vector<AddressNet> GetNodesClient() override { return {}; }
  std::string SessionName(const AddressNet& peer) override {
    auto [s, ok] = n_.Host().engine->GetSession(host::kNetArea, peer);
    return ok && s ? s->GetName() : std::string();
  }
  Result<std::optional<std::string>> SendNeighborMsgWaitRequest(
      uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content,
      Duration timeout) override {
    return n_.Request(msgid, peer, content, timeout);
  }
  quellnet::SpeedTable& Speeds() override { return speeds_; }

 private:
  ChainNode& n_;
  quellnet::SpeedTable speeds_;
};

// Node.

ChainNode::ChainNode(ChainNetwork& net, int index) : net_(net), index_(index) {}

// Closes the gate first, so no overlay thread is inside the node or can enter it any more. After
// the clock's tasks have ended, the parts go from user to used, with the node they were built on
// last.
ChainNode::~ChainNode() {
  if (gate_) {
    std::unique_lock l(gate_->mu);
    gate_->node = nullptr;
  }
  if (node_) {
    // The node's clock is its scope: closing it stops the timers, ends the waits and joins the
    // tasks, the dispatchers among them, before anything they use goes.
    if (auto* scope = dynamic_cast<platform::clock::Scope*>(&node_->Context().Clock())) {
      scope->Close();
    }
  }
  start_.reset();
  syncNode_.reset();
  whitelist_.reset();
  core_.reset();
  wc_.reset();
  count_.reset();
  node_.reset();
}

// Looked up by index, so a node restarted at the same index speaks through the same overlay node
// and keeps its address.
quellnet::message_center::testing::TestNode& ChainNode::Host() { return net_.overlay_[index_]; }

const NetAddr& ChainNode::NetAddress() const { return net_.overlay_[index_].id(); }

AddressCoin ChainNode::Coinbase() { return node_->Keystore().Addr(Seed()); }

PeerNet& ChainNode::Peers() { return *peers_; }

bool ChainNode::Online() const { return online_.load(); }

// The first call for an id starts its dispatcher; a later one swaps the handler, which the
// dispatcher reads under the lock for each message. The node must have been made, as the
// dispatcher runs on its tasks.
void ChainNode::Handle(uint64_t msgid, Handler h) {
  std::shared_ptr<Inbox> box;
  {
    std::lock_guard l(mu_);
    auto& slot = inboxes_[msgid];
    if (slot) {
      slot->handler = std::move(h);
      return;
    }
    slot = std::make_shared<Inbox>();
    slot->msgid = msgid;
    slot->handler = std::move(h);
    box = slot;
  }
  node_->Context().Tasks().Start([this, box](std::stop_token st) { Dispatch(*box, st); });
}

void ChainNode::Dispatch(Inbox& box, std::stop_token st) {
  std::unique_lock l(mu_);
  while (!st.stop_requested()) {
    if (box.queue.empty()) {
      // A stop source stays stopped once used, so each wait needs a new one. It is set under the
      // lock that found the queue empty: a message arriving before the wait begins has already
      // stopped this token, and the wait returns at once.
      box.wake = std::stop_source();
      std::stop_token wake = box.wake.get_token();
      box.waiting = true;
      l.unlock();
      node_->Context().Clock().WaitFor(kIdleWait, wake);
      l.lock();
      box.waiting = false;
      continue;
    }
    Inbox::Incoming in = std::move(box.queue.front());
    box.queue.pop_front();
    Handler h = box.handler;
    // The handler runs without the lock, so it may send or wait for an answer while Deliver goes
    // on queueing.
    l.unlock();
    std::optional<std::string> answer = h ? h(in.from, in.content) : std::nullopt;
    // Just requests carry a token. They are answered even when the handler gave nothing, which
    // ends the other side's wait before its timeout.
    if (!in.token.empty()) (void)SendPacket(in.from, box.msgid, answer, in.token, true);
    l.lock();
  }
}

Error ChainNode::SendPacket(const NetAddr& to, uint64_t msgid,
                            const std::optional<std::string>& content, const std::string& token,
                            bool answer) {
  if (!online_.load()) return qcfg::ERROR_offline;
  host::TestNode& h = Host();
  auto [s, ok] = h.engine->GetSession(host::kNetArea, to);
  if (!ok || !s) return qcfg::ERROR_get_node_conn_fail;
  mc::Message m = h.NewMessage(msgid);
  m.Head->RecvId = m.Head->RecvSuperId = to;
  // The body's fields carry this network's own protocol: Hash holds the token that ties an answer
  // to its request, SendRand the mark Receive looks for, and RecvRand 1 for an answer or 0 for
  // anything else.
  m.Body->Content = content;
  m.Body->Hash = token;
  m.Body->SendRand = kMark;
  m.Body->RecvRand = answer ? 1 : 0;
  auto body = m.Body->Proto();
  if (!body) return body.error();
  // Counted before the session gets the packet, because the receiver may count it off before Send
  // returns. If the send fails nothing will arrive, so it is counted off right here.
  net_.Sent();
  if (Error err = s->Send(mc::version_p2p, m.Head->Proto(), *body, mc::Timeout(0))) {
    net_.Done();
    return err;
  }
  return Error();
}

// False leaves a packet without the mark to the overlay. A marked packet is taken even when this
// node is offline and drops it.
bool ChainNode::Receive(mc::Message& m) {
  if (!m.Body || m.Body->SendRand != kMark) return false;
  // Counts the message off on each way out, after it has been queued or its timer set. Doing so
  // earlier would let the network look quiet with the message still on its way.
  struct Finish {
    ChainNetwork& net;
    ~Finish() { net.Done(); }
  } finish{net_};
  if (!online_.load()) return true;
  Duration delay{0};
  {
    std::lock_guard l(net_.mu_);
    if (net_.latency_.count() > 0) {
      // The remainder lies between 0 and one tick below the maximum: with a maximum of 10 ticks, a
      // draw of 23 gives a delay of 3. A delay of 0 is delivered straight away.
      delay = Duration(static_cast<Duration::rep>(net_.rng_() % net_.latency_.count()));
    }
  }
  if (delay.count() == 0) {
    Deliver(m);
    return true;
  }
  // A timer of the clock carries it the rest of the way; a node gone by then gets nothing.
  (void)net_.clock_.AfterFunc(
      delay, [gate = std::weak_ptr<ChainNodeGate>(gate_), copy = std::make_shared<mc::Message>(m)] {
        auto g = gate.lock();
        if (!g) return;
        std::shared_lock l(g->mu);
        // Asked again on arrival, since the node may have gone offline during the delay.
        if (g->node && g->node->Online()) g->node->Deliver(*copy);
      });
  return true;
}

// An answer is matched to its request by token; anything else goes to the inbox of its message id.
// A message whose id has no handler is dropped, so Handle must come before the message does.
void ChainNode::Deliver(const mc::Message& m) {
  const NetAddr from = m.Head ? m.Head->Sender.value_or("") : "";
  std::lock_guard l(mu_);
  if (m.Body->RecvRand == 1) {
    auto it = pending_.find(m.Body->Hash);
    // A request that timed out is gone, and so is its late answer.
    if (it == pending_.end()) return;
    it->second->answered = true;
    it->second->answer = m.Body->Content;
    // The answer is stored first and under the lock, so Request finds it complete when its wait
    // ends.
    it->second->done.request_stop();
    return;
  }
  auto it = inboxes_.find(m.Body->MessageId);
  if (it == inboxes_.end()) return;
  Inbox& box = *it->second;
  box.queue.push_back({from, m.Body->Content.value_or(""), m.Body->Hash});
  // Wakes the dispatcher before the message stops counting as pending, so that the clock sees
  // it runnable.
  if (box.waiting) box.wake.request_stop();
}

// Fails just when this node is offline; a send that fails for one peer does not stop or report
// anything for the others.
Error ChainNode::Multicast(uint64_t msgid, const std::string& content) {
  if (!online_.load()) return qcfg::ERROR_offline;
  std::vector<NetAddr> to;
  {
    // Copied so that the network's lock is free again when SendPacket counts the message, which
    // takes the same lock.
    std::lock_guard l(net_.mu_);
    to = net_.addrs_;
  }
  for (const auto& a : to) {
    if (a != NetAddress()) (void)SendPacket(a, msgid, content, std::string(), false);
  }
  return Error();
}

Error ChainNode::SendP2p(uint64_t msgid, const NetAddr& to, const std::string& content) {
  return SendPacket(to, msgid, content, std::string(), false);
}

// Sends a request and blocks on the node's clock until its answer or the timeout, so the timeout
// passes with simulated time. The caller must not hold the node's lock, which Deliver needs to
// hand over the answer.
Result<std::optional<std::string>> ChainNode::Request(uint64_t msgid, const NetAddr& to,
                                                      const std::optional<std::string>& content,
                                                      Duration timeout) {
  auto p = std::make_shared<Pending>();
  std::string token;
  {
    std::lock_guard l(mu_);
    token = utils::Uint64ToBytes(++nextToken_);
    // Registered before the send, because the answer can arrive before SendPacket returns and
    // would be dropped as unknown.
    pending_[token] = p;
  }
  if (Error err = SendPacket(to, msgid, content, token, false)) {
    std::lock_guard l(mu_);
    pending_.erase(token);
    return platform::error::Fail(err);
  }
  node_->Context().Clock().WaitFor(timeout, p->done.get_token());
  std::lock_guard l(mu_);
  pending_.erase(token);
  // Decided by the flag and not by how the wait ended, so an answer that comes in just as the time
  // runs out still counts.
  if (!p->answered) return platform::error::Fail(qcfg::ERROR_wait_msg_timeout);
  return p->answer;
}

// The neighbours are sent the transaction before the node's own pool takes it, so they can receive
// one that AddTx then refuses here. An offline node still adds it to its own pool.
Error ChainNode::Submit(const TxRef& tx) {
  auto bytes = tx->Proto();
  if (!bytes) return bytes.error();
  (void)Multicast(cfg::MSGID_multicast_transaction, *bytes);
  return LongChain().GetTransactionManager().AddTx(tx);
}

uint64_t ChainNode::Height() { return LongChain().GetCurrentBlock(); }

std::string ChainNode::Digest() { return StateDigest(node_->LevelTempDB()); }

// Builds the sync node and the chain start once; both SaveSnapshots and StartChain call it, in
// either order. It needs the core and sync context that Make fills in.
Error ChainNode::MakeStart() {
  if (start_) return Error();
  node::NodeContext& ctx = node_->Context();
  syncNode_ = std::make_unique<SyncNode>(SyncNode{*core_, sync_});
  syncNode_->tasks = &ctx.Tasks();
  syncNode_->blockTime = Duration(net_.options_.blockTime);
  // A restart is just counted and reported as a success, so the test process goes on.
  syncNode_->restart = [this] {
    restarts_++;
    return Error();
  };
  ChainSnapshotContext snap;
  snap.Balance.Tasks = ctx.SpawnStarter();
  const std::string coinbase(utils::Bytes2string(Coinbase().Bytes()));
  snap.Balance.Coinbase = [coinbase] { return std::optional<std::string>(coinbase); };
  snap.Clock = &ctx.Clock();
  start_ = std::make_unique<ChainStart>(*syncNode_, ctx.Snapshots(), node_->LevelTempDB(),
                                        std::move(snap));
  return start_->Register();
}

// Make switched snapshots off. The interval is set before they are switched on, so none is taken
// by the earlier interval.
Error ChainNode::SaveSnapshots(uint64_t interval) {
  if (Error err = MakeStart()) return err;
  node_->Context().Snapshots().MinInterval.store(interval);
  node_->Context().Settings().DisableSnapshot.store(false);
  return Error();
}

// False when the start cannot be registered, since an Error that holds one converts to true, and
// also when the start itself does not run.
bool ChainNode::StartChain() {
  if (MakeStart()) return false;
  return start_->Start(node_->Context().Tasks());
}

// Network.

ChainNetwork::ChainNetwork(ChainNetworkOptions options) : options_(std::move(options)) {
  // A constructor has no result, so a failing step leaves its error in err_ and ends the setup
  // there. All nodes are made before the genesis settings are filled, because those name each
  // node's coinbase.
  for (int i = 0; i < options_.nodes; ++i) {
    nodes_.push_back(std::make_unique<ChainNode>(*this, i));
    if ((err_ = Make(*nodes_.back()))) return;
  }
  if (nodes_.empty()) {
    err_ = platform::error::Error::New("a chain network needs a node");
    return;
  }
  ChainNode& first = *nodes_[0];
  genesis_.firstWitnessPuk = first.Node().Keystore().Puk(first.Seed());
  genesis_.firstWitnessDeposit = cfg::Mining_deposit;
  genesis_.time = clock_.UnixSeconds();
  for (auto& n : nodes_) {
    Vout v;
    v.Value = options_.balance;
    v.Address = n->Coinbase();
    genesis_.initialBalances.push_back(v);
  }
  genesis_.initialBalances.insert(genesis_.initialBalances.end(), options_.balances.begin(),
                                  options_.balances.end());
  // The first nodes by index become witnesses, each deposit signed with that node's own key. With
  // 4 nodes and 3 witnesses these are nodes 0 to 2; asking for more witnesses than nodes takes all
  // nodes.
  for (int i = 0; i < options_.witnesses && i < Size(); ++i) {
    auto kp = KeyFromSeed(nodes_[i]->Seed());
    auto d = BuildGenesisDeposit(first.Node().Env(), first.Node().Keystore().Puk(nodes_[i]->Seed()),
                                 kp.privateKey);
    if (!d) {
      err_ = d.error();
      return;
    }
    genesis_.witnessDeposits.push_back(*d);
  }
  // The nodes build the same first group from the same settings, before the genesis block is built
  // on the first core and imported into each of them.
  for (auto& n : nodes_) MakeFirstGroup(n->Core(), genesis_);
  auto block1 = BuildGenesisBlock(first.Core(), genesis_);
  if (!block1) {
    err_ = block1.error();
    return;
  }
  auto bytes = (*block1)->Proto();
  if (!bytes) {
    err_ = bytes.error();
    return;
  }
  // Kept as bytes, so that a node decodes a copy of its own in Join and nodes added or restarted
  // later can start from the same block.
  block1_ = std::move(*bytes);
  for (auto& n : nodes_) {
    if ((err_ = Join(*n))) return;
  }
  if (!Settle()) {
    err_ = platform::error::Error::New("the network did not settle after genesis");
    return;
  }
  // Now that the nodes hold the genesis block, their sync counts as finished. A node that belongs
  // to the big group of the first slot passes the elected addresses to its whitelist; the Settle
  // below waits for the messages this causes.
  for (auto& n : nodes_) {
    n->LongChain().SyncBlockFinish = true;
    WitnessSmallGroup* g = n->Schedule().WitnessGroup.get();
    if (!g || g->Witness.empty() || !g->Witness.front()->WitnessBigGroup) continue;
    std::vector<AddressCoin> elected;
    bool own = false;
    for (const auto& w : g->Witness.front()->WitnessBigGroup->Witnesses) {
      elected.push_back(*w->Addr);
      own = own || *w->Addr == n->Coinbase();
    }
    if (own) n->WitnessList().AddWitnessAddrNets(n->LongChain(), elected);
  }
  if (!Settle()) err_ = platform::error::Error::New("the network did not settle after genesis");
}

ChainNetwork::~ChainNetwork() {
  // Nodes first, then the overlay they send through, then the clock they run on.
  nodes_.clear();
}

// Builds a node's parts and its packet hook, but registers no handlers and imports no block, which
// is left to Join. A given mem brings the stored files of an earlier run.
platform::error::Error ChainNetwork::Make(ChainNode& n,
                                          std::shared_ptr<platform::leveldb::MemEnv> mem) {
  // With 3 overlay nodes, index 3 is new and gets linked to 0, 1 and 2, while index 1 is a restart
  // that reuses its overlay node and links.
  const bool fresh = n.index_ == overlay_.size();
  host::TestNode& h = fresh ? overlay_.Add() : overlay_[n.index_];
  if (h.index != n.index_) return platform::error::Error::New("overlay node out of order");
  if (fresh) {
    for (int j = 0; j < n.index_; ++j) {
      if (!overlay_.Link(j, n.index_)) return platform::error::Error::New("overlay link failed");
    }
    std::lock_guard l(mu_);
    addrs_.push_back(h.id());
  }
  n.gate_ = std::make_shared<ChainNodeGate>();
  n.gate_->node = &n;
  n.gate_->net = this;
  // The hook owns the gate and not the node, so it can still be called after the node is gone.
  h.OnPacket([gate = n.gate_](host::TestNode&, uint64_t, mc::Message& m,
                              const quellnet::engine::SessionPtr&) {
    std::shared_lock l(gate->mu);
    if (gate->node) return gate->node->Receive(m);
    if (!m.Body || m.Body->SendRand != kMark) return false;
    // The sender counted this packet, so it has to be counted off although no node takes it.
    // Otherwise the clock would stay held and Settle would run into its deadline.
    if (gate->net) gate->net->Done();
    return true;
  });

  TestNodeOptions o;
  o.seeds = {n.Seed()};
  o.memEnv = std::move(mem);
  ChainNode* self = &n;
  o.makeArea = [self](FakeKeystore& ks) { return std::make_shared<ChainNode::NetArea>(*self, ks); };
  auto made = TestNode::Make(clock_, clock_, o);
  if (!made) return made.error();
  n.node_ = std::move(*made);
  node::NodeContext& ctx = n.node_->Context();
  ctx.Settings().DisableSnapshot.store(true);
  n.count_.reset(new CountEnv{n.node_->Env(), n.LongChain().Balance, ctx.Clock(), ctx.Tasks(),
                              &ctx.Names(), &ctx.State(), &ctx.Cvm()});
  ScheduleContext sc;
  sc.Settings = &ctx.Settings();
  sc.Keystore = n.node_->Env().Keystore();
  sc.State = &ctx.State();
  sc.Clock = &ctx.Clock();
  sc.Tasks = &ctx.Tasks();
  sc.BlockTime = options_.blockTime;
  // The whitelist comes once the start block hash is known.
  sc.AddWitnessAddrNets = [self](std::vector<AddressCoin> addrs) {
    if (self->whitelist_) self->whitelist_->AddWitnessAddrNets(self->LongChain(), addrs);
  };
  // Elections are ordered by the hash of the newest counted blocks, which every node shares.
  sc.HashRandom = [self] { return self->core_ ? HashRandom(*self->core_) : std::string(); };
  // Comes after the defaults, so a test can replace any of them before the schedule is made.
  if (options_.schedule) options_.schedule(n, sc);
  n.wc_ = WitnessChain::Make(n.LongChain(), std::move(sc));
  // Built on the schedule and so made after it; until then HashRandom gives an empty string.
  n.core_.reset(new ChainCore{n.node_->Env(), ctx.State(), n.LongChain(), *n.wc_, *n.count_,
                              ctx.Clock(), &ctx.TxCheckCond()});
  n.peers_ = std::make_unique<ChainNode::NetPeers>(n);
  n.sync_.Net = n.peers_.get();
  n.sync_.Clock = &ctx.Clock();
  n.sync_.Settings = &ctx.Settings();
  n.sync_.State = &ctx.State();
  n.sync_.LevelDB = &n.node_->LevelDB();
  n.sync_.Registry = n.node_->Env().Registry;
  return platform::error::Error();
}

// Gives a made node its whitelist, its handlers and its chain. From the network it imports the
// genesis block, and from its store it loads the stored blocks; both need MakeFirstGroup to have
// run. From a snapshot the state is restored before the handlers exist, and nothing is left to
// load at the end.
platform::error::Error ChainNetwork::Join(ChainNode& n, From from) {
  node::NodeContext& ctx = n.node_->Context();
  auto block1 = ParseBlockHeadVOProto(&block1_, n.node_->Env().Registry);
  if (!block1) return block1.error();
  // Decoding can succeed without giving a block, so both cases are checked before the head is
  // read.
  if (!*block1) return ErrBlockNoHead;
  // The start block hash is a setting of the chain, the same on every node.
  ctx.Settings().SetStartBlockHash((*block1)->BH->Hash);

  n.whitelistNet_ = std::make_unique<ChainNode::NetWhitelist>(n);
  WhitelistContext wctx;
  wctx.State = &ctx.State();
  wctx.Clock = &ctx.Clock();
  wctx.Tasks = &ctx.Tasks();
  wctx.Keystore = &n.node_->Keystore();
  wctx.Password = std::string(kTestPassword);
  wctx.Net = n.whitelistNet_.get();
  wctx.Self = n.NetAddress();
  wctx.StartBlockHash = (*block1)->BH->Hash;
  n.whitelist_ = std::make_unique<Whitelist>(wctx);
  // The restore runs before any receiver could touch the chain.
  if (from == From::kSnapshot && !n.StartChain()) {
    return platform::error::Error::New("the node's start did not run");
  }

  // The pointer stays valid because the network holds its nodes by unique_ptr, so they do not move
  // when the list grows. The node's destructor ends the dispatchers before the node goes.
  ChainNode* self = &n;
  n.Handle(MSGID_multicast_blockhead, [self](const NetAddr&, const std::string& c) {
    (void)RecvMulticastBlock(self->Core(), c);
    return std::optional<std::string>();
  });
  n.Handle(cfg::MSGID_multicast_transaction, [self](const NetAddr&, const std::string& c) {
    // The check runs on the queue's own threads, which Settle looks at separately.
    self->net_.Touch();
    (void)RecvMulticastTransaction(self->Node().Env(), self->Node().Context().CheckTxQueue(), c);
    return std::optional<std::string>();
  });
  n.Handle(cfg::MSGID_multicast_swap_transaction, [self](const NetAddr&, const std::string& c) {
    self->net_.Touch();
    (void)self->Node().Context().ReceiveMulticastSwap(c);
    return std::optional<std::string>();
  });
  n.Handle(cfg::MSGID_multicast_find_witness, [self](const NetAddr& from, const std::string& c) {
    (void)self->WitnessList().ReceiveFindWitness(from, c);
    return std::optional<std::string>();
  });
  n.Handle(cfg::MSGID_multicast_find_witness_recv, [self](const NetAddr&, const std::string& c) {
    (void)self->WitnessList().ReceiveFindWitnessRecv(c);
    return std::optional<std::string>();
  });
  // Neighbours' sync requests are answered from the node's own store and schedule.
  for (uint64_t id :
       {cfg::MSGID_heightBlock, cfg::MSGID_getBlockHeadVO, cfg::MSGID_getUnconfirmedBlock,
        cfg::MSGID_getBlockLastCurrent, cfg::MSGID_getBlockHeadVOMore}) {
    n.Handle(id, [self, id](const NetAddr&, const std::string& c) {
      return AnswerSyncRequest(self->Core(), id, c);
    });
  }
  if (options_.whitelistTicker) n.whitelist_->Start();
  switch (from) {
    case From::kNetwork:
      return ImportGenesisBlock(n.Core(), *block1);
    case From::kStore:
      // The genesis block is read first, as the stored chain is loaded on top of it.
      if (auto err = LoadGenesisFromStore(n.Core())) return err;
      return LoadBlockChain(n.Core());
    case From::kSnapshot:
      break;
  }
  return platform::error::Error();
}

// The new node starts with the genesis block alone and has to sync to reach the others. The
// network is quiet before and after, so no message is handled while the node list changes.
Result<ChainNode*> ChainNetwork::AddNode() {
  if (!Settle()) return platform::error::Fail(platform::error::Error::New("network not quiet"));
  nodes_.push_back(std::make_unique<ChainNode>(*this, Size()));
  ChainNode& n = *nodes_.back();
  if (auto err = Make(n)) return platform::error::Fail(err);
  MakeFirstGroup(n.Core(), genesis_);
  if (auto err = Join(n)) return platform::error::Fail(err);
  if (!Settle()) return platform::error::Fail(platform::error::Error::New("network not quiet"));
  return &n;
}

// Replaces node i by a new one on its old store. Pointers and references to the old node or its
// parts are dead afterwards, even when this fails.
Result<ChainNode*> ChainNetwork::Restart(int i, RestartOptions options) {
  using platform::error::Fail;
  if (!Settle()) return Fail(platform::error::Error::New("network not quiet"));
  const bool online = nodes_[i]->Online();
  // Taken before the node goes: this shared pointer keeps the in-memory files alive until the new
  // node opens them.
  auto mem = nodes_[i]->Node().MemEnv();
  nodes_[i].reset();
  // Without a snapshot to start from the temporary store starts empty.
  const std::string temp = "/node/wallet/temp";
  std::vector<std::string> files;
  if (!options.fromSnapshot && mem->get()->GetChildren(temp, &files).ok()) {
    for (const auto& f : files) (void)mem->get()->RemoveFile(temp + "/" + f);
  }
  nodes_[i] = std::make_unique<ChainNode>(*this, i);
  ChainNode& n = *nodes_[i];
  // Carried over, so a node that was offline comes back offline and its start gets nothing from
  // its neighbours.
  n.online_.store(online);
  if (auto err = Make(n, std::move(mem))) return Fail(err);
  if (options.fromSnapshot) {
    // Done before Join, which runs the chain start. An interval of 0 leaves snapshots as Make set
    // them.
    if (options.snapshotInterval > 0) {
      if (auto err = n.SaveSnapshots(options.snapshotInterval)) return Fail(err);
    }
    if (auto err = Join(n, From::kSnapshot)) return Fail(err);
  } else {
    // Just the load from the store needs the first group made here; the snapshot path goes without
    // it.
    MakeFirstGroup(n.Core(), genesis_);
    if (auto err = Join(n, From::kStore)) return Fail(err);
  }
  if (!Settle()) return Fail(platform::error::Error::New("network not quiet"));
  return &n;
}

// Checked when a packet is sent, when it arrives and when its delay ends. A message already in an
// inbox is still handled, though its answer is no longer sent.
void ChainNetwork::SetOnline(int i, bool online) { nodes_[i]->online_.store(online); }

// Applies to packets that arrive from now on, and a maximum of 0 turns delays off. Seeding starts
// the same sequence of draws again, shared by the nodes in the order their packets arrive.
void ChainNetwork::SetLatency(Duration max, uint64_t seed) {
  std::lock_guard l(mu_);
  latency_ = max;
  rng_.seed(seed);
}

void ChainNetwork::Sent() {
  // The overlay's threads carry the message, not the clock's: held, it keeps the clock from
  // firing a later timer before the message has reached its node, however slowly those threads
  // run.
  clock_.Hold();
  std::lock_guard l(mu_);
  inflight_++;
  // Does not fall again, so Settle can see that something was sent during its round even when the
  // count in flight is back at 0.
  sends_++;
}

// Undoes one Sent. The calls must pair up exactly, since both the count and the hold on the clock
// depend on it.
void ChainNetwork::Done() {
  {
    std::lock_guard l(mu_);
    inflight_--;
  }
  changed_.notify_all();
  clock_.Release();
}

// Marks work that starts without a message, so a Settle under way goes round again and looks at
// the check queues.
void ChainNetwork::Touch() {
  std::lock_guard l(mu_);
  sends_++;
}

bool ChainNetwork::ChecksPending() {
  for (auto& n : nodes_) {
    if (!n->node_) continue;
    auto& ctx = n->node_->Context();
    if (ctx.CheckTxQueue().Pending() || ctx.CheckSwapTxQueue().Pending()) return true;
  }
  return false;
}

// True after a round in which nothing was in flight, nothing was sent and no check was pending.
// One look is not enough, because a task of the clock can send and a message can queue a check.
// The deadline is in real time, as simulated time stands still here.
bool ChainNetwork::Settle() {
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  for (;;) {
    uint64_t sends;
    {
      std::unique_lock l(mu_);
      if (!changed_.wait_until(l, deadline, [&] { return inflight_ == 0; })) return false;
      sends = sends_;
    }
    // The check queues' threads are not the clock's: they are watched until they are done.
    while (ChecksPending()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Lets the dispatchers and other tasks run until they wait. If sends was 7 and one of them
    // sends a message, the count is 8 below and the round is repeated.
    clock_.Settle();
    std::lock_guard l(mu_);
    if (inflight_ == 0 && sends_ == sends && !ChecksPending()) return true;
  }
}

// Moves in steps and settles after each, so messages are handled close to the time they were sent.
// With a step of 1 s, 2.5 s goes as 1, 1 and 0.5. The step must be above zero for the loop to end,
// and a d of zero just settles.
bool ChainNetwork::Advance(Duration d) {
  if (!Settle()) return false;
  while (d.count() > 0) {
    Duration s = std::min(d, options_.step);
    clock_.Advance(s);
    d -= s;
    if (!Settle()) return false;
  }
  return true;
}

// Offline nodes are left out, and with fewer than two nodes online the result is true.
bool ChainNetwork::SameHeights() {
  std::optional<uint64_t> h;
  for (auto& n : nodes_) {
    if (!n->Online()) continue;
    if (h && *h != n->Height()) return false;
    h = n->Height();
  }
  return true;
}

bool ChainNetwork::SameDigests() {
  std::optional<std::string> d;
  for (auto& n : nodes_) {
    if (!n->Online()) continue;
    std::string mine = n->Digest();
    if (d && *d != mine) return false;
    d = mine;
  }
  return true;
}

// Starts at the newest counted block, walks on to the highest placed one and gives the witness
// after it. Both are null without a counted block; the witness alone can be null where the
// schedule ends.
std::pair<Witness*, Block*> NextSlot(ChainNode& n) {
  auto [w, last] = GetLastBlock(n.Schedule());
  if (!last) return {nullptr, nullptr};
  for (WitnessSmallGroup* g = last->Witness->Group; g; g = g->NextGroup) {
    for (auto& s : g->Witness) {
      if (s->Block && s->Block->Height > last->Height) last = s->Block.get();
    }
  }
  return {last->Witness->NextWitness, last};
}

// Builds the next block as node at sees the chain, signs it with the keys of the witnesses
// concerned and moves the clock to its slot. It delivers nothing. Null means that there is no
// slot, that a witness is no node of this network, that building or signing failed, or that the
// network did not settle.
BlockHeadVORef NextBlock(ChainNetwork& net, int at, std::vector<TxRef> txs) {
  auto [slot, prev] = NextSlot(net[at]);
  if (!slot || !prev) return nullptr;
  // The slot can belong to any node, and its signing key follows from that node's seed, so the
  // seed is looked up by coinbase.
  auto seedOf = [&](const AddressCoin& a) -> std::optional<uint8_t> {
    for (int i = 0; i < net.Size(); ++i) {
      if (net[i].Coinbase() == a) return net[i].Seed();
    }
    return std::nullopt;
  };
  const auto producer = seedOf(*slot->Addr);
  if (!producer) return nullptr;
  auto b = std::make_shared<BlockHeadVO>();
  b->BH = std::make_shared<BlockHead>();
  BlockHead& h = *b->BH;
  h.Height = prev->Height + 1;
  h.GroupHeight = slot->Group->Height;
  h.Previousblockhash = prev->Id;
  h.Time = slot->CreateBlockTime;
  h.Witness = *slot->Addr;
  // A block that opens a new big group pays out the parent's big group. The reward is signed by
  // the producer and put in front of the given transactions.
  if (slot->WitnessBigGroup != prev->Witness->WitnessBigGroup) {
    ChainCore& c = net[at].Core();
    auto total = CalculateBlockRewardAndWitnesses(c, *prev->Witness->WitnessBigGroup, *prev);
    if (!total) return nullptr;
    auto outs = BuildRewardVoutsV3(c, *prev->Witness->WitnessBigGroup, *total, prev->Id);
    auto merged = MergeVouts(outs.first);
    if (!merged) return nullptr;
    TxBase rb;
    rb.Type = cfg::Wallet_tx_type_mining;
    rb.Vin_total = 1;
    rb.Vin.emplace_back().Puk = slot->Puk;
    rb.Vout = *merged;
    rb.Vout_total = rb.Vout.size();
    rb.LockHeight = h.Height;
    auto r = std::make_shared<Tx_reward>(std::move(rb));
    r->AllReward = total->total;
    auto sig = r->GetSign(KeyFromSeed(*producer).privateKey, 0);
    if (!sig) return nullptr;
    r->SetSign(0, *sig);
    r->GetHash().clear();
    r->BuildHash();
    txs.insert(txs.begin(), r);
  }
  for (auto& t : txs) h.Tx.push_back(t->GetHash());
  h.NTx = txs.size();
  b->Txs = std::move(txs);
  h.BuildMerkleRoot();
  // The co-witnesses sign this form of the head, taken with the merkle root set but before their
  // signatures, the block hash and the producer's signature are filled in.
  const std::string unsigned_ = h.Serialize();
  for (const auto& w : slot->WitnessBigGroup->Witnesses) {
    // The producer signs below with BuildSign and adds no co-signature; the others follow in the
    // order of the big group.
    if (*w->Addr == h.Witness) continue;
    const auto seed = seedOf(*w->Addr);
    if (!seed) return nullptr;
    auto sig = keystore::adapter::crypto::Sign(KeyFromSeed(*seed).privateKey,
                                               utils::String2bytes(unsigned_));
    h.ExtSign.emplace_back(sig.begin(), sig.end());
  }
  // Built once the co-signatures are in place. The producer signs last, with the keystore of its
  // own node.
  h.BuildBlockHash();
  for (int i = 0; i < net.Size(); ++i) {
    if (net[i].Seed() == *producer &&
        h.BuildSign(h.Witness, net[i].Node().Keystore(), kTestPassword)) {
      return nullptr;
    }
  }
  const int64_t now = net.Clock().UnixSeconds();
  // Moves the clock forward to the slot's time and not back, so the block is not early when it is
  // delivered.
  if (h.Time > now && !net.Advance(std::chrono::seconds(h.Time - now))) return nullptr;
  return b;
}

// Gives the encoded block to node at first and multicasts it just when that node accepts it. A
// null block gives an error, so the result of NextBlock can be passed in directly. On success the
// network has settled; whether the other nodes accepted the block is not reported.
Error Deliver(ChainNetwork& net, int at, const BlockHeadVORef& b) {
  if (!b) return ErrBlockNoHead;
  auto bytes = b->Proto();
  if (!bytes) return bytes.error();
  if (Error err = RecvMulticastBlock(net[at].Core(), *bytes)) return err;
  (void)net[at].Multicast(MSGID_multicast_blockhead, *bytes);
  if (!net.Advance(Duration::zero())) {
    return platform::error::Error::New("the network did not settle after a block");
  }
  return Error();
}

}  // namespace wuzo_chain::mining::testing
