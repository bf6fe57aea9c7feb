#pragma once

// One chain node's state: its run-time settings and its two stores. A host makes one from its
// settings and a data directory; several live in one process without sharing anything, and
// destroying one closes its stores.

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "wuzo_chain/config/node_settings.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/event/event.h"

namespace platform::leveldb {
class MemEnv;
}

namespace wuzo_chain::node {

class NodeContext {
 public:
  // Runs the configuration's start-up once per process, then opens the stores under dataDir
  // (in memory with memEnv) with the block cache of the "dbcache" flag; the event bus is made
  // only when asked for.
  static platform::error::Result<std::unique_ptr<NodeContext>> Make(
      const config::NodeSettingsInit& settings, const std::string& dataDir,
      std::shared_ptr<platform::leveldb::MemEnv> memEnv = {}, bool withEventBus = false);
  ~NodeContext();
  NodeContext(const NodeContext&) = delete;
  NodeContext& operator=(const NodeContext&) = delete;

  config::NodeSettings& Settings() { return settings_; }
  db::ChainStores& Stores() { return *stores_; }
  const std::string& DataDir() const { return dataDir_; }
  // Null unless the host asked for a bus.
  event::EventBus* EventBus() { return bus_.get(); }

 private:
  NodeContext(const config::NodeSettingsInit& settings, std::string dataDir)
      : settings_(settings), dataDir_(std::move(dataDir)) {}

  config::NodeSettings settings_;
  std::string dataDir_;
  std::unique_ptr<db::ChainStores> stores_;
  std::unique_ptr<event::EventBus> bus_;
};

}  // namespace wuzo_chain::node
