#pragma once

// One chain node's state: its run-time settings, its two stores, its snapshot registry and names,
// and its small services. A host makes one from its settings and a data directory; several live
// in one process without sharing anything, and destroying one stops its tasks and closes its
// stores.

#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "utils/spawn_task.h"
#include "wuzo_chain/config/node_settings.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/event/event.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/cache/cache.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/mining/snapshot/snapshot.h"
#include "wuzo_chain/mining/task/task.h"
#include "wuzo_chain/mining/transaction/transaction_check.h"
#include "wuzo_chain/mining/transaction/transaction_check_queue.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/rpc/limiter/limiter.h"
#include "wuzo_chain/sqlite3_db/sqlite3_db.h"

namespace platform::leveldb {
class MemEnv;
}

namespace wuzo_chain::node {

// The neighbours a host hands its node; any may stay null until the host has it.
struct NodeServices {
  std::shared_ptr<services::Area> Area;
  std::shared_ptr<services::Chain> Chain;
  std::shared_ptr<services::Cvm> Cvm;
  std::shared_ptr<services::ContractExec> Exec;       // null: the node's own
  std::shared_ptr<services::BalanceHistory> History;  // null: the node's own
};

// The time and the task starter a node runs on; null members take the network clock and a
// thread per task. Both must outlive the node.
struct NodeTime {
  platform::clock::Clock* Clock = nullptr;
  platform::clock::TaskStarter* Tasks = nullptr;
};

class NodeContext {
 public:
  // Runs the configuration's start-up once per process, then opens the stores under dataDir
  // (in memory with memEnv) with the block cache of the "dbcache" flag; the event bus is made
  // only when asked for.
  static platform::error::Result<std::unique_ptr<NodeContext>> Make(
      const config::NodeSettingsInit& settings, const std::string& dataDir,
      std::shared_ptr<platform::leveldb::MemEnv> memEnv = {}, bool withEventBus = false,
      NodeTime time = {});
  ~NodeContext();
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  config::NodeSettings& Settings() { return settings_; }
  db::ChainStores& Stores() { return *stores_; }
  const std::string& DataDir() const { return dataDir_; }
  // Null unless the host asked for a bus.
  event::EventBus* EventBus() { return bus_.get(); }
  // Over the temporary store, with "name" and "balance_history" registered.
  mining::snapshot::Registry& Snapshots() { return *snapshots_; }
  mining::name::Names& Names() { return names_; }
  mining::cache::TransCache& TransCache() { return transCache_; }
  // On the node's clock.
  mining::task::TaskManager& TaskM() { return *taskM_; }
  // A token bucket per entry of the limits table, on the node's clock.
  rpc::limiter::ReqLimiter& RpcReqLimiter() { return rpcReqLimiter_; }
  sqlite3_db::DbLock& DbLock() { return dblock_; }

  // Before the first transaction is queued or checked: the check workers read them unlocked.
  void SetServices(NodeServices s);
  // What the node's transactions are checked against; its registry holds the types that use the
  // node's stores.
  const mining::TxEnv& TxEnv() const { return txEnv_; }
  // The block importer's gate for the pools' duplicate checks.
  mining::TxCheck& TxCheckCond() { return txCheckCond_; }
  // Received transactions and swaps, checked by workers with CPUNUM tokens each, from Make to
  // the destructor.
  mining::CheckQueue& CheckTxQueue() { return *checkTxQueue_; }
  mining::CheckQueue& CheckSwapTxQueue() { return *checkSwapTxQueue_; }
  // The receiver of a multicast swap offer (20322): decoded, then queued for the swap checks.
  platform::error::Error ReceiveMulticastSwap(const std::string& content);
  // The contract machine's side of the node: its two stores, the chain settings and the
  // state-object caches that its runs share.
  cvm::CvmNode& Cvm() { return *cvm_; }
  // The chain package's state of this node.
  mining::NodeState& State() { return *state_; }
  // Every time read, sleep, timer and task of the node's chain package goes through these; the
  // destructor stops the timers and joins the tasks before anything else goes.
  platform::clock::Clock& Clock() { return *scope_; }
  platform::clock::TaskStarter& Tasks() { return *scope_; }
  // The same starter in the form utils::SpawnTask takes.
  utils::TaskStarter SpawnStarter();

 private:
  NodeContext(const config::NodeSettingsInit& settings, std::string dataDir)
      : settings_(settings), dataDir_(std::move(dataDir)) {}

  std::unique_ptr<platform::clock::Clock> ownClock_;
  std::unique_ptr<platform::clock::TaskStarter> ownTasks_;
  std::unique_ptr<platform::clock::Scope> scope_;
  config::NodeSettings settings_;
  std::string dataDir_;
  std::unique_ptr<db::ChainStores> stores_;
  std::unique_ptr<event::EventBus> bus_;
  mining::name::Names names_;
  std::unique_ptr<mining::snapshot::Registry> snapshots_;
  mining::cache::TransCache transCache_;
  rpc::limiter::ReqLimiter rpcReqLimiter_;
  sqlite3_db::DbLock dblock_;
  std::unique_ptr<mining::task::TaskManager> taskM_;
  NodeServices services_;
  mining::TxCtrlRegistry registry_;
  mining::SignVerdicts verdicts_;
  mining::TxEnv txEnv_;
  mining::TxCheck txCheckCond_;
  std::unique_ptr<mining::CheckQueue> checkTxQueue_;
  std::unique_ptr<mining::CheckQueue> checkSwapTxQueue_;
  std::unique_ptr<cvm::CvmNode> cvm_;
  std::unique_ptr<mining::NodeState> state_ = std::make_unique<mining::NodeState>();
  std::shared_ptr<mining::ContractTxNode> contractNode_;
  mining::ContractPreExec contractPreExec_;
};

}  // namespace wuzo_chain::node
