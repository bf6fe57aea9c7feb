#pragma once

// The light chain snapshot as a manager of the snapshot registry: it offers the chain's light
// operations under the registry's names, so it is stored beside the full one under a key of its
// own.

#include <memory>
#include <string>
#include <string_view>

#include "wuzo_chain/mining/sync/chain_snapshot.h"

namespace wuzo_chain::mining {

// Registers the light variant under its own name.
class LightChainSnapshot : public snapshot::SnapshotMgr {
 public:
  explicit LightChainSnapshot(std::shared_ptr<ChainSnapshot> c) : c_(std::move(c)) {}
  std::string SnapshotName() const override { return c_->LightSnapshotName(); }
  Result<std::string> SnapshotSerialize() override { return c_->LightSnapshotSerialize(); }
  Error SnapshotDeSerialize(std::string_view bytes) override {
    return c_->LightSnapshotDeSerialize(bytes);
  }

 private:
  std::shared_ptr<ChainSnapshot> c_;
};

}  // namespace wuzo_chain::mining
