#pragma once

// The chain as a snapshot manager: its heights, its witness schedule, its candidate set and its
// balance manager in one record, and the restore that rebuilds them into an existing chain. The
// light variant restores the same record but keeps the blocks not yet counted.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/log/console_logger.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/snapshot/snapshot.h"
#include "wuzo_chain/mining/sync/chain_snapshot_utils.h"

namespace wuzo_chain::mining {

extern const Error ErrSnapshotSizeTooBig;  // "snapshot size is too big"
extern const Error ErrSnapshotSkip;        // "snapshot skip"
extern const Error ErrSnapshotInternal;    // "snapshot internal error"
extern const Error ErrSnapshotNoGroup;     // "snapshot without a current group"
extern const Error ErrSnapshotIncomplete;  // "snapshot record incomplete"
extern const Error ErrSnapshotGroupIndex;  // "snapshot current group index out of range"
extern const Error ErrSnapshotNoBigGroup;  // "snapshot witnesses without big group"
extern const Error ErrSnapshotTooLong;     // "snapshot list too long"

struct ChainSnapshotContext {
  snapconv::BalanceContext Balance;
  // Times the restore; none leaves the elapsed time at 0.
  platform::clock::Clock* Clock = nullptr;
  const platform::log::ConsoleLogger* Log = nullptr;
  uint64_t WitnessBackupGroupNew = config::Witness_backup_group_new;
};

// The chain's own snapshot: "snapshot_chain". The chain must have its schedule; a restore runs
// before anything else uses the chain.
class ChainSnapshot : public snapshot::SnapshotMgr {
 public:
  ChainSnapshot(Chain& chain, ChainSnapshotContext ctx) : chain_(chain), ctx_(std::move(ctx)) {}

  std::string SnapshotName() const override { return "snapshot_chain"; }
  Result<std::string> SnapshotSerialize() override { return serialize(); }
  Error SnapshotDeSerialize(std::string_view bytes) override { return Timed(bytes, false); }
  std::vector<std::pair<std::string, std::string>> SnapshotExtStorage() { return {}; }
  void SnapshotCallback(bool /*isSave*/) {}

  std::string LightSnapshotName() const { return "light_snapshot_chain"; }
  Result<std::string> LightSnapshotSerialize() { return serialize(); }
  Error LightSnapshotDeSerialize(std::string_view bytes) { return Timed(bytes, true); }

 private:
  Result<std::string> serialize();
  Error deserialize(std::string_view bytes, bool light);
  Error Timed(std::string_view bytes, bool light);

  Chain& chain_;
  ChainSnapshotContext ctx_;
};

}  // namespace wuzo_chain::mining
