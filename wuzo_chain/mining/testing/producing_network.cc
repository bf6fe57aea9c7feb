/*
 * Wires a producer and a co-signer into the nodes of a test chain network, then lets a test move
 * the clock and look at what the nodes stored. The schedule hook installs a node's producer while
 * that node is being made, and Attach later connects the pair to the finished node's core, key
 * store and message handlers. Outgoing traffic goes back through the network by node index. The
 * mutex over the parts is never held across a call into the network, because the hook takes it
 * too.
 */
#include "wuzo_chain/mining/testing/producing_network.h"

#include <stop_token>
#include <utility>

#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"

namespace wuzo_chain::mining::testing {

// Needs a finished node under index_, since both contexts keep pointers into it. Restart makes a
// new Producing rather than attaching an old one again.
void Producing::Attach(ChainNetwork& net) {
  net_ = &net;
  ChainNode& n = net[index_];
  ProductionContext pc;
  pc.Core = &n.Core();
  pc.Keystore = &n.Node().Keystore();
  pc.Password = std::string(kTestPassword);
  pc.Net = this;
  pc.Self = n.NetAddress();
  pc.Tasks = &n.Node().Context().Tasks();
  pc.StartBlockHash = n.Node().Context().Settings().StartBlockHash();
  pc.Sync = &n.Sync();
  platform::clock::Clock* clock = &n.Node().Context().Clock();
  pc.Built = [this, clock](const Witness& w, const Error& err) {
    // A test may call Builds while a build reports here, hence the lock. A build for slot time 100
    // that ends at 103 is stored with afterSlot 3.
    std::lock_guard l(mu_);
    builds_.push_back({err, clock->UnixSeconds() - w.CreateBlockTime});
  };
  producer.Attach(std::move(pc));
  CosignContext cc;
  cc.Core = &n.Core();
  cc.Keystore = &n.Node().Keystore();
  cc.Password = std::string(kTestPassword);
  cc.StartBlockHash = n.Node().Context().Settings().StartBlockHash();
  cc.Registry = n.Node().Env().Registry;
  cc.AbandonOwnRound = [this] { producer.AbandonRound(); };
  // The sign handler below keeps a raw pointer to this co-signer, so it has to live as long as the
  // node can still run that handler.
  cosigner = std::make_unique<Cosigner>(std::move(cc));
  // A block that arrives while this node waits for co-signatures waits for the work-mode lock
  // on the clock: blocked off the clock it would keep the test clock from reaching the end of
  // that wait.
  n.Handle(MSGID_multicast_blockhead, [core = &n.Core()](const NetAddr&, const std::string& c) {
    auto b = ParseBlockHeadVOProto(&c, core->env.Registry);
    if (b && *b) {
      LockOnClock(core->state.workModeLockStatic.lock, core->clock);
      (void)AddBlockSelf(*core, *b);
    }
    return std::optional<std::string>();
  });
  n.Handle(MSGID_multicast_blockhead_sign,
           [this, c = cosigner.get(), clock](const NetAddr&, const std::string& content) {
             if (Duration d = answerDelay_.load(); d > Duration::zero()) {
               // A default stop token can never ask for a stop, so the token does not cut the
               // delay short.
               clock->WaitFor(d, std::stop_token());
             }
             std::string a = c->Receive(content);
             // An empty string from the co-signer becomes no answer at all, not an empty answer.
             return a.empty() ? std::nullopt : std::optional<std::string>(std::move(a));
           });
}

// Works only after Attach has set net_. The node is looked up by index at each call, so the
// message leaves through whichever node holds that index now.
Error Producing::SendMulticastMsg(uint64_t msgid, const std::string& content) {
  return (*net_)[index_].Multicast(msgid, content);
}

std::vector<std::string> Producing::GetWhiltListNodes() {
  std::vector<std::string> out;
  for (const auto& a : net_->Overlay()[index_].nm->GetWhiltListNodes()) out.push_back(a);
  return out;
}

Result<std::optional<std::string>> Producing::SendNeighborMsgWaitRequest(uint64_t msgid,
                                                                         const std::string& to,
                                                                         const std::string& content,
                                                                         Duration timeout) {
  return (*net_)[index_].Request(msgid, to, content, timeout);
}

std::vector<Producing::Build> Producing::Builds() {
  std::lock_guard l(mu_);
  return builds_;
}

ProducingNetwork::ProducingNetwork(ChainNetworkOptions o) {
  const int witnesses = o.witnesses;
  // Runs while the network is still being constructed, before net is assigned, so it may use only
  // the node it is given and Part.
  o.schedule = [this](ChainNode& n, ScheduleContext& sc) { Part(n.Index()).producer.Install(sc); };
  net = std::make_unique<ChainNetwork>(std::move(o));
  if ((err_ = net->Failure())) return;
  for (int i = 0; i < net->Size(); ++i) Part(i).Attach(*net);
  // The witnesses of block 1's elections learn each other's network addresses, as a node does
  // for every election made once it is synchronised.
  std::vector<AddressCoin> elected;
  for (int i = 0; i < witnesses && i < net->Size(); ++i) elected.push_back((*net)[i].Coinbase());
  for (int i = 0; i < net->Size(); ++i) {
    (*net)[i].WitnessList().AddWitnessAddrNets((*net)[i].LongChain(), elected);
  }
  if (!net->Settle()) {
    err_ = Error::New("the network did not settle after the witness lookups");
    return;
  }
  // A lookup whose answer was lost is asked again, as the whitelist's ticker would.
  auto missing = [&](int i) {
    // The list must hold every elected witness but the node itself: with 4 elected, 2 entries give
    // 3 < 4 and count as missing, while 3 entries are enough. Nodes that are not witnesses are not
    // checked.
    return i < witnesses && Part(i).GetWhiltListNodes().size() + 1 < elected.size();
  };
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < net->Size(); ++i) {
      if (missing(i)) (*net)[i].WitnessList().loopAddWitness();
    }
    if (!net->Settle()) {
      err_ = Error::New("the network did not settle after the witness lookups");
      return;
    }
  }
  for (int i = 0; i < net->Size(); ++i) {
    if (missing(i)) err_ = Error::New("witness " + std::to_string(i) + " misses a witness");
  }
}

// net is declared before parts_, so default destruction would free the producers first, while the
// nodes' tasks and handlers still point at them.
ProducingNetwork::~ProducingNetwork() { net.reset(); }

// Grows the list up to i, so a first call with 2 makes parts 0, 1 and 2. The parts are held by
// pointer, so a returned reference survives later growth.
Producing& ProducingNetwork::Part(int i) {
  std::lock_guard l(mu_);
  while (static_cast<int>(parts_.size()) <= i) {
    parts_.push_back(std::make_unique<Producing>(static_cast<int>(parts_.size())));
  }
  return *parts_[i];
}

Result<ChainNode*> ProducingNetwork::AddNode() {
  auto n = net->AddNode();
  if (!n) return n;
  Part((*n)->Index()).Attach(*net);
  if (!net->Settle()) return platform::error::Fail(Error::New("network not quiet"));
  return n;
}

Result<ChainNode*> ProducingNetwork::Restart(int i, RestartOptions options) {
  {
    // The swap comes before the network restarts the node, so that the hook finds the new
    // producer. The lock ends with this block, as the hook locks the same mutex through Part.
    std::lock_guard l(mu_);
    retired_.push_back(std::move(parts_[i]));
    parts_[i] = std::make_unique<Producing>(i);
  }
  auto n = net->Restart(i, options);
  if (!n) return n;
  Part(i).Attach(*net);
  if (!net->Settle()) return platform::error::Fail(Error::New("network not quiet"));
  return n;
}

BlockHeadRef ProducingNetwork::Head(int i, uint64_t height) {
  auto& db = (*net)[i].Node().LevelDB();
  auto hash = db.Get(BlockHeightKey(height));
  // Covers both a failed read and a height with no entry; a head that fails to load also gives
  // null.
  if (!hash || !*hash) return nullptr;
  auto h = LoadBlockHeadByHash(db, **hash);
  return h ? *h : nullptr;
}

std::string ProducingNetwork::Counted(uint64_t cls) {
  TestNode& n = (*net)[0].Node();
  // Walks down from the newest height and stops above block 1, which is not searched. Within one
  // block the first match in list order wins, and no match gives an empty id.
  for (uint64_t h = (*net)[0].Height(); h > 1; --h) {
    auto head = Head(0, h);
    if (!head) continue;
    for (const std::string& id : head->Tx) {
      auto tx = LoadTxBase(n.Env(), n.State(), id);
      if (tx && *tx && (*tx)->Class() == cls) return id;
    }
  }
  return {};
}

bool ProducingNetwork::CountedEverywhere(const std::function<bool(ChainNode&)>& pred) {
  for (int s = 0; s < 60; ++s) {
    if (!net->Advance(std::chrono::seconds(1))) return false;
    bool all = true;
    for (int i = 0; i < net->Size() && all; ++i) all = pred((*net)[i]);
    if (all) {
      // Once pred holds everywhere this answer is final: if heights and digests still differ after
      // kCatchUp, the result is false and no further seconds are tried.
      return AdvanceUntil(kCatchUp, [&] { return net->SameHeights() && net->SameDigests(); });
    }
  }
  return false;
}

bool ProducingNetwork::AdvanceUntil(Duration within, const std::function<bool()>& pred) {
  // Two looks at the work-mode lock apart.
  constexpr Duration kStep = std::chrono::milliseconds(40);
  // pred is tested before the first move, so one that already holds leaves the clock alone. With
  // 500 ms allowed, the last step starts at 480 and ends at 520, where pred gets a final look.
  for (Duration moved{}; !pred(); moved += kStep) {
    if (moved >= within || !net->Advance(kStep)) return false;
  }
  return true;
}

}  // namespace wuzo_chain::mining::testing
