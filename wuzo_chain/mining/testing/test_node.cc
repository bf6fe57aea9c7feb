/*
 * Assembles a node for tests and records what it multicasts. Make works from the bottom up: key
 * store, recording area, node context, then a chain over the context's environment and event bus,
 * which becomes the long chain and one of the services before the swap pool is attached to it.
 * RecordingArea appends under a mutex and Sent returns a copy, so a test can read while other
 * threads send.
 */
#include "wuzo_chain/mining/testing/test_node.h"

#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"
#include "wuzo_chain/mining/pool/package_runner.h"

namespace wuzo_chain::mining::testing {

Error RecordingArea::SendMulticastMsg(uint64_t msgid, const std::string& content) {
  std::lock_guard lock(mu_);
  sent_.emplace_back(msgid, content);
  return Error();
}

std::vector<std::pair<uint64_t, std::string>> RecordingArea::Sent() {
  std::lock_guard lock(mu_);
  return sent_;
}

Result<std::unique_ptr<TestNode>> TestNode::Make(platform::clock::Clock& clock,
                                                 platform::clock::TaskStarter& tasks,
                                                 TestNodeOptions options) {
  std::unique_ptr<TestNode> n(new TestNode());
  if (options.memEnv) n->memEnv_ = options.memEnv;
  // A data directory wins over memEnv: the pointer becomes null, whether the environment was
  // passed in or made by the member's initializer.
  if (!options.dataDir.empty()) n->memEnv_.reset();
  n->keystore_ = std::make_unique<FakeKeystore>(options.addrPre, std::string(kTestPassword));
  for (uint8_t s : options.seeds) n->keystore_->Add(s);
  n->area_ = std::make_shared<RecordingArea>(*n->keystore_);
  config::NodeSettingsInit init;
  init.addrPre = options.addrPre;
  init.walletKeystoreDefaultPwd = std::string(kTestPassword);
  auto ctx = node::NodeContext::Make(init, options.dataDir.empty() ? "/node" : options.dataDir,
                                     n->memEnv_, false, node::NodeTime{&clock, &tasks});
  if (!ctx) return platform::error::Fail(ctx.error());
  n->ctx_ = std::move(*ctx);
  PoolEnv pool;
  pool.TransCache = &n->ctx_->TransCache();
  pool.RpcReqLimiter = &n->ctx_->RpcReqLimiter();
  pool.TxCheckCond = &n->ctx_->TxCheckCond();
  pool.Tasks = &n->ctx_->Tasks();
  pool.NewPackageRunner = NewPackageRunner(n->ctx_->Cvm());
  // The state is captured by address, so this callback may run only while the context lives; the
  // book is looked up again at each call.
  pool.CleanSwapCache = [state = &n->ctx_->State()](uint64_t height) {
    CleanOrderBookSwapCache(*state->oBook, height);
  };
  n->chain_ = Chain::Make(n->ctx_->TxEnv(), n->ctx_->EventBus(), 0, std::move(pool));
  n->ctx_->State().forks.SetLongChain(n->chain_);
  node::NodeServices services;
  // With makeArea set, area_ still exists but is not what the services send through, so
  // Area().Sent() does not show their messages.
  services.Area = options.makeArea ? options.makeArea(*n->keystore_) : n->area_;
  services.Chain = n->chain_;
  n->ctx_->SetServices(std::move(services));
  SwapPoolDeps swap;
  swap.env = &n->ctx_->TxEnv();
  swap.state = &n->ctx_->State();
  swap.cache = &n->ctx_->TransCache();
  swap.limiter = &n->ctx_->RpcReqLimiter();
  AttachSwapPool(*n->chain_, std::move(swap));
  return n;
}

TestNode::~TestNode() {
  // The node first: its tasks may read the chain and the key store.
  ctx_.reset();
}

}  // namespace wuzo_chain::mining::testing
