/*
 * Wires a node's chain into the snapshot registry and runs its start sequence. The constructor
 * picks the manager and its name, Register puts the manager in the registry and sets the core's
 * save hooks, and Start calls Restore before it launches the task that downloads and then drives
 * sync. Restore works on the stored bytes first and touches the chain only once they fit the main
 * store. The task captures this, so the object has to live as long as the task runs.
 */
#include "wuzo_chain/mining/sync/chain_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/restart/restart.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/mining/sync/fork_check.h"
#include "wuzo_chain/mining/sync/light_model_snapshot.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

const Error ErrSnapshotNotInStore = Error::New("snapshot does not fit the stored blocks");

namespace {

// The restored schedule stands on stored blocks: its head at CurrentBlock and every block it
// names. A snapshot without them would have every later block refused.
Error FitsStore(const db::leveldb::LevelDB& main, std::string_view bytes) {
  protos::SnapshotChain rec;
  if (Error err = rec.Unmarshal(bytes)) return err;
  const std::string& hash = rec.GetCurrentBlockHash();
  // Height 0 with an empty hash names no head, so the lookup is skipped; either one alone still
  // requires a stored head whose height equals CurrentBlock.
  if (rec.CurrentBlock != 0 || !hash.empty()) {
    auto head = LoadBlockHeadByHash(main, hash);
    if (!head || !*head || (*head)->Height != rec.CurrentBlock) {
      return platform::error::Wrap(
          fmt::format("head {} at height {} not stored", utils::Hex(hash), rec.CurrentBlock),
          ErrSnapshotNotInStore);
    }
  }
  if (!rec.WitnessChain) return Error();
  for (const auto& b : rec.WitnessChain->Block) {
    auto has = main.Has(std::string(cfg::DBKEY_BlockHead) + b.GetId());
    if (!has) return has.error();
    if (!*has) {
      return platform::error::Wrap(
          fmt::format("block {} at height {} not stored", utils::Hex(b.GetId()), b.Height),
          ErrSnapshotNotInStore);
    }
  }
  return Error();
}

}  // namespace

ChainStart::ChainStart(SyncNode& sync, snapshot::Registry& registry, db::leveldb::LevelDB& temp,
                       ChainSnapshotContext snap, ChainStartOptions options)
    : sync_(sync),
      registry_(registry),
      temp_(temp),
      chain_(std::make_shared<ChainSnapshot>(sync.core.chain, std::move(snap))) {
  // The light variant wraps the same chain_, so both variants work on one chain and differ in the
  // manager that is registered. The name is read after this choice because Restore builds its key
  // from it: a snapshot saved by one variant is not found by the other.
  if (options.light) {
    mgr_ = std::make_shared<LightChainSnapshot>(chain_);
  } else {
    mgr_ = chain_;
  }
  name_ = mgr_->SnapshotName();
}

Error ChainStart::Register() {
  if (Error err = registry_.Add(mgr_)) return err;
  snapshot::Registry* reg = &registry_;
  // The hooks capture the registry pointer and not this, so they depend only on the registry's
  // lifetime.
  sync_.core.saveSnapshot = [reg](uint64_t height) { return reg->Save(height); };
  sync_.core.snapshotHeight = [reg] { return reg->Height(); };
  return Error();
}

Error ChainStart::Restore() {
  auto stored = temp_.Find(std::string(cfg::DBKEY_snapshot) + name_);
  if (!stored) return stored.error();
  if (!*stored || !**stored || (**stored)->empty()) return Error();
  // With no main store there is nothing to compare with, and the snapshot is restored unchecked by
  // FitsStore.
  if (const db::leveldb::LevelDB* main = sync_.core.env.LevelDB) {
    if (Error err = FitsStore(*main, ***stored)) return err;
  }
  if (Error err = mgr_->SnapshotDeSerialize(***stored)) return err;
  // A stored height above the restored one would skip every later save, so every crash would
  // go back to this snapshot.
  const uint64_t restored = sync_.core.chain.GetCurrentBlock();
  // With a stored height of 2^40 and a restored height of 21, 21 is written back. The minimum
  // taken below gives 21 too, even if that write fails.
  if (const uint64_t height = registry_.Height(); height > restored) {
    LogError(">>>>>> Snapshot[还原] stored snapshot height %d above the restored %d: damaged",
             height, restored);
    // The chain is restored by now, and the start height below keeps saves going.
    if (Error err = temp_.Set(cfg::DBKEY_snapshot_height, utils::Uint64ToBytes(restored))) {
      LogError(">>>>>> Snapshot[还原] snapshot height not rewritten: %s", err.Text());
    }
  }
  // Snapshots resume from the restored height on.
  registry_.SnapshotStartHeight.store(std::min(registry_.Height(), restored));
  return Error();
}

bool ChainStart::Start(platform::clock::TaskStarter& tasks) {
  if (Error err = Restore()) LogError(">>>>>> Snapshot[还原] %s", err.Text());
  SyncNode* s = &sync_;
  if (!s->restart) {
    // The process itself starts again; a test's hook sees the request instead.
    s->restart = [s] {
      const uint16_t port = s->net.Settings ? s->net.Settings->WebPort.load() : 0;
      return restart::NotifyRestart("restart", port, platform::log::LogZero(), &s->core.clock);
    };
  }
  // The first result is published under mu_ before the stop check, so FirstDownloadResult can
  // report it even when the task ends there.
  return tasks.Start([this, s, &tasks](std::stop_token st) {
    Error first = FirstDownloadBlock(*s);
    {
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
