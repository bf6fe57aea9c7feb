#pragma once

// A chain node's start: the chain registered with the node's snapshot registry and saved by the
// import at its snapshot heights, the last snapshot restored before anything else runs, then the
// first download and the long-lived sync drivers.

#include <memory>
#include <string>

#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/mining/snapshot/snapshot.h"
#include "wuzo_chain/mining/sync/chain_snapshot.h"
#include "wuzo_chain/mining/sync/sync_drivers.h"

namespace wuzo_chain::mining {

extern const Error ErrSnapshotNotInStore;  // "snapshot does not fit the stored blocks"

struct ChainStartOptions {
  // Registers the light variant, which keeps uncounted blocks on restore, in place of the full.
  bool light = false;
};

class ChainStart {
 public:
  // Everything named outlives this; temp is the store the registry writes snapshots to.
  ChainStart(SyncNode& sync, snapshot::Registry& registry, db::leveldb::LevelDB& temp,
             ChainSnapshotContext snap, ChainStartOptions options = {});

  // Registers the chain's manager and lets the import save snapshots through the registry.
  Error Register();
  // Restores the manager's stored snapshot; nothing stored is no error, and a failed restore
  // leaves the chain as it was. A snapshot whose head or named blocks the main store lacks is
  // refused. Only before the drivers start: it replaces the chain's locks.
  Error Restore();
  // Restore, then on one task of tasks the first download, the neighbour-queue driver, the
  // watchdog when restarts are enabled, and the periodic loop. A failed restore is logged and
  // the node starts from its store. Without a restart hook the watchdog restarts the process.
  // False when the task could not start.
  bool Start(platform::clock::TaskStarter& tasks);

  const std::string& ManagerName() const { return name_; }
  // The first download's result once it has run.
  Error FirstDownloadResult() const;

 private:
  SyncNode& sync_;
  snapshot::Registry& registry_;
  db::leveldb::LevelDB& temp_;
  std::shared_ptr<ChainSnapshot> chain_;
  std::shared_ptr<snapshot::SnapshotMgr> mgr_;
  std::string name_;
  mutable std::mutex mu_;
  Error first_;  // guarded by mu_
};

}  // namespace wuzo_chain::mining
