/*
 * Decides whether a snapshot is due at a height and, if so, hands the store one batch holding the
 * height and one entry per registered manager. The last height is read back from the store and not
 * kept in memory, so the rules measure from what was really written. The mutex guards only the
 * manager map.
 */
#include "wuzo_chain/mining/snapshot/snapshot.h"

#include <fmt/chrono.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"

namespace wuzo_chain::mining::snapshot {

using platform::error::Error;

const Error errSnapshoterExist = Error::New("snapshoter name is exist");

Error Registry::Add(std::shared_ptr<SnapshotMgr> mgr) {
  std::unique_lock lock(mu_);
  if (!snapshot.try_emplace(mgr->SnapshotName(), mgr).second) return errSnapshoterExist;
  return {};
}

uint64_t Registry::Height() const {
  auto v = tempDB_->Get(config::DBKEY_snapshot_height);
  if (!v || !*v || (*v)->empty()) return 0;
  return utils::BytesToUint64(**v);
}

Error Registry::Save(uint64_t height) {
  const uint64_t last = Height();
  const uint64_t interval = MinInterval.load();
  // With an interval of 613 and the last snapshot at 1,000, height 1,612 is skipped and 1,613 goes
  // on.
  if (height - last < interval && last > interval) return {};
  const uint64_t start = SnapshotStartHeight.load();
  if (start != 0 && height < start + 3 * config::Witness_backup_group_new) return {};
  // A lower height passes the interval rule, because its unsigned difference wraps to a huge
  // number, and stops here.
  if (Height() >= height) return {};
  const auto began = std::chrono::steady_clock::now();

  std::vector<db::leveldb::KVPair> pairs;
  pairs.push_back({std::string(config::DBKEY_snapshot_height), utils::Uint64ToBytes(height)});
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, mgr] : snapshot) {
      auto bytes = mgr->SnapshotSerialize();
      if (!bytes) return bytes.error();
      pairs.push_back({std::string(config::DBKEY_snapshot) + name, std::move(*bytes)});
    }
  }
  auto seq = tempDB_->StoreSnapAndReset(pairs);
  if (!seq) return seq.error();
  log_.Info().Msgf(">>>>>> Snapshot[保存] 快照成功,高度:{}", height);
  log_.Info().Msgf(">>>>>> Snapshot[诊断] Seq:{}, 内存快照+增量快照合并+清空增量快照耗时:{}", *seq,
                   std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - began));
  return {};
}

}  // namespace wuzo_chain::mining::snapshot
