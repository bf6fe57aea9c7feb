#include "wuzo_chain/node/node.h"

#include "utils/spawn_task.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/mining/accounting/contract_event.h"
#include "wuzo_chain/mining/accounting/reward.h"
#include "wuzo_chain/mining/accounting/tx_history.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/order_book_snapshot.h"
#include "wuzo_chain/mining/exchange/token_controllers.h"
#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"
#include "wuzo_chain/mining/pool/limiter.h"
#include "wuzo_chain/mining/transaction/transaction_address_bind.h"
#include "wuzo_chain/mining/transaction/transaction_check_queue_swap.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"
#include "wuzo_chain/mining/transaction/tx_offline.h"
#include "wuzo_chain/node/clock.h"

namespace wuzo_chain::node {

platform::error::Result<std::unique_ptr<NodeContext>> NodeContext::Make(
    const config::NodeSettingsInit& settings, const std::string& dataDir,
    std::shared_ptr<platform::leveldb::MemEnv> memEnv, bool withEventBus, NodeTime time) {
  if (platform::error::Error err = config::Init()) return platform::error::Fail(err);
  std::unique_ptr<NodeContext> ctx(new NodeContext(settings, dataDir));
  if (!time.Clock) {
    ctx->ownClock_ = std::make_unique<NtpClock>();
    time.Clock = ctx->ownClock_.get();
  }
  if (!time.Tasks) {
    ctx->ownTasks_ = std::make_unique<platform::clock::ThreadStarter>(utils::PrintPanicStack);
    time.Tasks = ctx->ownTasks_.get();
  }
  ctx->scope_ =
      std::make_unique<platform::clock::Scope>(*time.Clock, *time.Tasks, utils::PrintPanicStack);
  ctx->taskM_ = std::make_unique<mining::task::TaskManager>(*ctx->scope_);
  mining::FillReqLimiter(ctx->rpcReqLimiter_, *ctx->scope_);
  auto stores =
      db::ChainStores::Open(dataDir, static_cast<int>(config::flags::DbCache()), std::move(memEnv));
  if (!stores) return platform::error::Fail(stores.error());
  ctx->stores_ = std::move(*stores);
  if (withEventBus) ctx->bus_ = event::NewEventBus();
  ctx->snapshots_ = std::make_unique<mining::snapshot::Registry>(ctx->stores_->LevelTempDB);
  // A fresh registry has no manager of that name, so this cannot fail.
  (void)ctx->snapshots_->Add(std::make_shared<mining::name::NameSnapshot>(ctx->names_));
  mining::TxEnv& env = ctx->txEnv_;
  env.Settings = &ctx->settings_;
  env.LevelDB = ctx->stores_->LevelDB.get();
  env.LevelTempDB = ctx->stores_->LevelTempDB.get();
  env.Verdicts = &ctx->verdicts_;
  ctx->cvm_ = std::make_unique<cvm::CvmNode>(cvm::storage::Env{
      ctx->stores_->LevelDB.get(), ctx->stores_->LevelTempDB.get(), &ctx->settings_.chain});
  ctx->cvm_->Clock = [scope = ctx->scope_.get()] { return scope->TimePoint(); };
  NodeContext* self = ctx.get();
  // The node's own history until a host hands it another one.
  ctx->state_->balanceHistoryManager = std::make_shared<mining::BalanceHistory>(
      &ctx->txEnv_,
      [self](std::string_view id) { return mining::FindTx(self->txEnv_, *self->state_, id).tx; },
      [self] { return self->cvm_->RewardContract(); });
  if (platform::error::Error err = ctx->snapshots_->Add(ctx->state_->balanceHistoryManager))
    return platform::error::Fail(err);
  env.History = ctx->state_->balanceHistoryManager.get();
  // The node's parser asks only the node's registry. Types that reach the node's stores or
  // settings are made per node, so that two nodes in one process never parse into each other's
  // state.
  mining::RegisterMultsignMakers(ctx->registry_, env.LevelDB);
  mining::RegisterRecordMakers(ctx->registry_);
  mining::RegisterAddressControllers(
      ctx->registry_,
      // The node outlives its registry's controllers, so they need not own it.
      std::shared_ptr<const mining::TxEnv>(std::shared_ptr<void>(), &env));
  mining::RegisterSwapController(
      ctx->registry_, std::shared_ptr<const mining::TxEnv>(std::shared_ptr<void>(), &env));
  ctx->contractNode_ = std::make_shared<mining::ContractTxNode>();
  ctx->contractNode_->Env = &env;
  ctx->contractNode_->Cvm = ctx->cvm_.get();
  mining::RegisterContractMaker(ctx->registry_, ctx->contractNode_);
  env.Exec = &ctx->contractPreExec_;
  env.Registry = &ctx->registry_;
  mining::InitOfflineTxHandler(*ctx->state_, ctx->settings_.chain);
  auto book = std::make_shared<mining::OrderBookEngine>();
  ctx->state_->oBook = book;
  if (platform::error::Error err =
          ctx->snapshots_->Add(std::make_shared<mining::OrderBookSnapshot>(book)))
    return platform::error::Fail(err);
  mining::RegisterTokenControllers(
      ctx->registry_,
      {std::shared_ptr<const mining::TxEnv>(std::shared_ptr<void>(), &env), book, nullptr});
  ctx->state_->witAndRoleRewardSet = std::make_shared<mining::WitAndRoleRewardSet>();
  auto rewardEvents = mining::ComputeRewardContractEventIds();
  ctx->state_->Event_LogRewardHistory = std::move(rewardEvents.Event_LogRewardHistory);
  ctx->state_->Event_CommunityRewardPool = std::move(rewardEvents.Event_CommunityRewardPool);
  ctx->checkTxQueue_ = std::make_unique<mining::CheckQueue>(
      [self](const mining::TxRef& tx) { mining::checkMulticastTransaction(self->txEnv_, tx); },
      config::CPUNUM);
  ctx->checkSwapTxQueue_ = std::make_unique<mining::CheckQueue>(
      [self](const mining::TxRef& tx) { mining::checkMulticastSwapTransaction(self->txEnv_, tx); },
      config::CPUNUM);
  return ctx;
}

void NodeContext::SetServices(NodeServices s) {
  services_ = std::move(s);
  txEnv_.Area = services_.Area.get();
  txEnv_.Chain = services_.Chain.get();
  txEnv_.Cvm = services_.Cvm.get();
  // The node's own pre-execution unless the host hands it another one.
  txEnv_.Exec = services_.Exec ? services_.Exec.get() : &contractPreExec_;
  txEnv_.History =
      services_.History ? services_.History.get() : state_->balanceHistoryManager.get();
}

platform::error::Error NodeContext::ReceiveMulticastSwap(const std::string& content) {
  return mining::ReceiveMulticastSwap(*checkSwapTxQueue_, content);
}

utils::TaskStarter NodeContext::SpawnStarter() {
  return [scope = scope_.get()](std::function<void()> f) {
    scope->Start([f = std::move(f)](std::stop_token) { f(); });
  };
}

NodeContext::~NodeContext() {
  // Its timers and tasks first: they may use everything below.
  if (scope_) scope_->Close();
  // The check workers first: their checks read the services and the stores.
  checkTxQueue_.reset();
  checkSwapTxQueue_.reset();
  taskM_.reset();  // its timers are stopped already; this waits for none
  bus_.reset();    // closes the bus and waits for its calls
  if (stores_) stores_->Close();
}

}  // namespace wuzo_chain::node
