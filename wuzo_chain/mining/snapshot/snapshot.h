#pragma once

// The snapshot registry of one node: components with state outside the stores register a
// manager, and at a snapshot height every manager's state is written, together with all pending
// writes of the temporary store, in one store batch.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/log/console_logger.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/leveldb/leveldb.h"

namespace wuzo_chain::mining::snapshot {

inline constexpr int MultiLoadCount = 100;

extern const platform::error::Error errSnapshoterExist;  // "snapshoter name is exist"

class SnapshotMgr {
 public:
  virtual ~SnapshotMgr() = default;
  virtual platform::error::Error SnapshotDeSerialize(std::string_view bytes) = 0;
  // Unique; it also names the manager's store key.
  virtual std::string SnapshotName() const = 0;
  virtual platform::error::Result<std::string> SnapshotSerialize() = 0;
};

class Registry {
 public:
  explicit Registry(std::shared_ptr<db::leveldb::LevelDB> tempDB,
                    const platform::log::ConsoleLogger& log = platform::log::LogZero())
      : tempDB_(std::move(tempDB)), log_(log) {}

  // The registry only grows; a taken name keeps its first manager.
  platform::error::Error Add(std::shared_ptr<SnapshotMgr> mgr);
  // Writes a snapshot at height when the interval and start-height rules allow; a skip is no
  // error. On failure nothing of it is written and the overlay keeps its pending changes.
  platform::error::Error Save(uint64_t height);
  // The height of the last snapshot; 0 when none is stored or the read fails.
  uint64_t Height() const;

  // 0 turns the start-height rule off; set by whoever restores snapshots.
  std::atomic<uint64_t> SnapshotStartHeight{0};
  // The fewest heights between two snapshots once the last lies above it; a test that wants
  // snapshots close together lowers it.
  std::atomic<uint64_t> MinInterval{config::SnapshotMinInterval};

 private:
  std::shared_ptr<db::leveldb::LevelDB> tempDB_;
  const platform::log::ConsoleLogger& log_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SnapshotMgr>> snapshot;
};

}  // namespace wuzo_chain::mining::snapshot
