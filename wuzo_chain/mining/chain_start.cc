/*
 * Connects the chain's snapshot to the registry and the sync core, then runs the node's start
 * sequence. Register installs the save and height hooks; Start does not call it, so that is left
 * to the caller. Start restores the stored snapshot on the calling thread before launching the
 * task that downloads, syncs and checks for forks.
 */
#include "wuzo_chain/mining/chain_start.h"

#include <utility>

#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/fork_check.h"
#include "wuzo_chain/mining/light_model_snapshot.h"
#include "wuzo_chain/mining/log.h"
#include "wuzo_chain/mining/restart/restart.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

ChainStart::ChainStart(SyncNode& sync, snapshot::Registry& registry, db::leveldb::LevelDB& temp,
                       ChainSnapshotContext snap, ChainStartOptions options)
    : sync_(sync),
      registry_(registry),
      temp_(temp),
      chain_(std::make_shared<ChainSnapshot>(sync.core.chain, std::move(snap))) {
  if (options.light) {
    mgr_ = std::make_shared<LightChainSnapshot>(chain_);
  } else {
    mgr_ = chain_;
  }
  // Taken from mgr_ after the light or full choice, because Restore builds its store key from this
  // name.
  name_ = mgr_->SnapshotName();
}

Error ChainStart::Register() {
  if (Error err = registry_.Add(mgr_)) return err;
  // The hooks capture the registry pointer rather than this, so the registry has to outlive their
  // use by the core.
  snapshot::Registry* reg = &registry_;
  sync_.core.saveSnapshot = [reg](uint64_t height) { return reg->Save(height); };
  sync_.core.snapshotHeight = [reg] { return reg->Height(); };
  return Error();
}

Error ChainStart::Restore() {
  auto stored = temp_.Find(std::string(cfg::DBKEY_snapshot) + name_);
  if (!stored) return stored.error();
  // No stored snapshot, or an empty one, is a normal start and not an error.
  if (!*stored || !**stored || (**stored)->empty()) return Error();
  if (Error err = mgr_->SnapshotDeSerialize(***stored)) return err;
  // Snapshots resume from the restored height on.
  registry_.SnapshotStartHeight.store(registry_.Height());
  return Error();
}

bool ChainStart::Start(platform::clock::TaskStarter& tasks) {
  // A failed restore is logged and the start goes on.
  if (Error err = Restore()) LogError(">>>>>> Snapshot[还原] %s", err.Text());
  SyncNode* s = &sync_;
  if (!s->restart) {
    // The process itself starts again; a test's hook sees the request instead.
    s->restart = [s] {
      const uint16_t port = s->net.Settings ? s->net.Settings->WebPort.load() : 0;
      return restart::NotifyRestart("restart", port, platform::log::LogZero(), &s->core.clock);
    };
  }
  // The task keeps this, the sync node and tasks by pointer or reference, so all three must
  // outlive it.
  return tasks.Start([this, s, &tasks](std::stop_token st) {
    Error first = FirstDownloadBlock(*s);
    {
      // Locked only to publish the result, so FirstDownloadResult never waits for the download
      // itself. An error here does not end the sequence; a stop request does.
      std::lock_guard lock(mu_);
      first_ = first;
    }
    if (st.stop_requested()) return;
    (void)GoSyncBlock(*s, tasks);
    if (s->net.Settings && s->net.Settings->EnableRestart.load()) {
      (void)tasks.Start([s](std::stop_token t) { GoChainRestart(*s, t); });
    }
    GoForkCheck(*s, st);
  });
}

Error ChainStart::FirstDownloadResult() const {
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace wuzo_chain::mining
