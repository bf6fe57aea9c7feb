/*
 * Builds, imports and reads back blocks on in-process nodes, and turns sync requests between nodes
 * into direct calls. Grow alternates Produce and Import; MakeSync ties a node's clock, stores,
 * state and tasks to a PeerNet. With Peers as that net, a request is counted, offered to the hook
 * and otherwise handed to the responder on the addressed core. One mutex guards the peers,
 * counters and callbacks, and is released before a callback or responder runs.
 */
#include "wuzo_chain/mining/testing/sync_testing.h"

#include <gtest/gtest.h>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/round_reward.h"
#include "wuzo_chain/mining/sync/sync_responders.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining::synctest {

namespace cfg = wuzo_chain::config;

BlockHeadVORef Node::MakeGenesis() {
  EXPECT_TRUE(startChain());
  return block1;
}

BlockHeadVORef Node::Produce(uint64_t value) {
  auto [slot, prev] = next();
  EXPECT_TRUE(slot && prev);
  std::vector<TxRef> txs;
  // EXPECT_TRUE above does not return, so prev is tested again before its height is read.
  if (value && prev) {
    auto pay =
        testing::SignedPay(testing::KeyFromSeed(2), ++nonce, addr(3), value, prev->Height + 11);
    EXPECT_TRUE(pay);
    txs.push_back(pay);
  }
  auto b = produceAt(slot, prev, std::move(txs));
  EXPECT_TRUE(b);
  return b;
}

std::vector<BlockHeadVORef> Node::Grow(int n) {
  std::vector<BlockHeadVORef> out;
  for (int i = 0; i < n; ++i) {
    // Values start at 1 because Produce leaves the pay out for 0: Grow(3) pays 1, 2 and 3.
    auto b = Produce(static_cast<uint64_t>(i) + 1);
    Error err = Import(b);
    EXPECT_FALSE(err) << err.Text();
    out.push_back(b);
  }
  return out;
}

BlockHeadRef Node::Head(const std::string& hash) {
  auto h = LoadBlockHeadByHash(main(), hash);
  return h ? *h : nullptr;
}

std::map<std::string, std::string> Node::Blocks() {
  auto heads = main().WrapLevelDBPrekeyRange(cfg::DBKEY_BlockHead);
  auto txs = main().WrapLevelDBPrekeyRange(cfg::DBKEY_Block_tx);
  heads.insert(txs.begin(), txs.end());
  return heads;
}

std::string Node::Digest() { return testing::StateDigest(node->LevelTempDB()); }

void Peers::Add(const AddressNet& addr, ChainCore* core) {
  std::lock_guard lock(mu_);
  nodes_[addr] = core;
}

std::vector<AddressNet> Peers::GetLogicNodes() {
  std::lock_guard lock(mu_);
  std::vector<AddressNet> out;
  for (auto& [a, _] : nodes_) out.push_back(a);
  return out;
}

Result<std::optional<std::string>> Peers::SendNeighborMsgWaitRequest(
    uint64_t msgid, const AddressNet& peer, const std::optional<std::string>& content, Duration) {
  // Copied under the lock and called outside it, so a hook may call Asked or SetHook without
  // deadlocking on mu_.
  Hook hook;
  std::function<void(uint64_t)> onAsk;
  ChainCore* core = nullptr;
  {
    std::lock_guard lock(mu_);
    asked_[msgid]++;
    hook = hook_;
    onAsk = onAsk_;
    if (auto it = nodes_.find(peer); it != nodes_.end()) core = it->second;
  }
  if (onAsk) onAsk(msgid);
  const std::string payload = content.value_or(std::string());
  if (hook) {
    // An empty outer optional passes the request on to the peer; an error or an empty inner answer
    // is returned as it is.
    if (auto answer = hook(msgid, payload)) return *answer;
  }
  // An unknown address gets a success without content, not an error.
  if (!core) return std::optional<std::string>();
  return AnswerSyncRequest(*core, msgid, payload);
}

int Peers::Asked(uint64_t msgid) {
  std::lock_guard lock(mu_);
  return asked_[msgid];
}

void Peers::SetHook(Hook h) {
  std::lock_guard lock(mu_);
  hook_ = std::move(h);
}

void Peers::OnAsk(std::function<void(uint64_t)> f) {
  std::lock_guard lock(mu_);
  onAsk_ = std::move(f);
}

std::unique_ptr<SyncNode> MakeSync(Node& n, PeerNet& peers) {
  SyncContext net;
  // The context points into n and at peers, so both must outlive the SyncNode.
  net.Net = &peers;
  net.Clock = &n.clock;
  net.Settings = &n.node->Context().Settings();
  net.State = &n.node->State();
  net.LevelDB = &n.main();
  net.Registry = n.node->Env().Registry;
  auto s = std::unique_ptr<SyncNode>(new SyncNode{*n.core, net});
  s->tasks = &n.node->Context().Tasks();
  return s;
}

// Sixteen bytes: for h = 5, eight zeros, then 05 and seven zeros.
std::string HeightAnswer(uint64_t h) { return std::string(8, '\0') + utils::Uint64ToBytes(h); }

}  // namespace wuzo_chain::mining::synctest
