#include "wuzo_chain/node/node.h"

#include "wuzo_chain/config/config.h"

namespace wuzo_chain::node {

platform::error::Result<std::unique_ptr<NodeContext>> NodeContext::Make(
    const config::NodeSettingsInit& settings, const std::string& dataDir,
    std::shared_ptr<platform::leveldb::MemEnv> memEnv, bool withEventBus) {
  if (platform::error::Error err = config::Init()) return platform::error::Fail(err);
  std::unique_ptr<NodeContext> ctx(new NodeContext(settings, dataDir));
  auto stores =
      db::ChainStores::Open(dataDir, static_cast<int>(config::flags::DbCache()), std::move(memEnv));
  if (!stores) return platform::error::Fail(stores.error());
  ctx->stores_ = std::move(*stores);
  if (withEventBus) ctx->bus_ = event::NewEventBus();
  return ctx;
}

NodeContext::~NodeContext() {
  bus_.reset();  // closes the bus and waits for its calls
  if (stores_) stores_->Close();
}

}  // namespace wuzo_chain::node
