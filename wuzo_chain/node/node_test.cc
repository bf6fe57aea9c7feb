#include "wuzo_chain/node/node.h"

#include <gtest/gtest.h>

#include "platform/leveldb/engine.h"

namespace wuzo_chain::node {
namespace {

TEST(NodeContext, TwoContextsShareNothing) {
  auto env = std::make_shared<platform::leveldb::MemEnv>();
  config::NodeSettingsInit ia, ib;
  ia.addrPre = "AA";
  ib.areaText = "otherchain";
  auto a = NodeContext::Make(ia, "/a", env);
  auto b = NodeContext::Make(ib, "/b", env, /*withEventBus=*/true);
  ASSERT_TRUE(a && b);
  NodeContext& na = **a;
  NodeContext& nb = **b;

  ASSERT_TRUE(db::SaveHighstBlock(*na.Stores().LevelDB, 9).ok());
  ASSERT_TRUE(db::SaveAddressBind(*na.Stores().LevelTempDB, "x", "y").ok());
  EXPECT_EQ(db::GetHighstBlock(*na.Stores().LevelDB), 9u);
  EXPECT_EQ(db::GetHighstBlock(*nb.Stores().LevelDB), 0u);
  EXPECT_FALSE(db::CheckAddressBind(*nb.Stores().LevelTempDB, "x", "y"));
  ASSERT_TRUE(na.Stores().LevelDB->StoreSnapAndReset({}).has_value());
  EXPECT_EQ(db::GetHighstBlock(*nb.Stores().LevelDB), 0u);

  na.Settings().EnableCache = false;
  EXPECT_TRUE(nb.Settings().EnableCache);
  EXPECT_EQ(na.Settings().chain.AddrPre(), "AA");
  EXPECT_EQ(nb.Settings().chain.AddrPre(), "");
  EXPECT_NE(na.Settings().AreaName, nb.Settings().AreaName);
  EXPECT_EQ(na.EventBus(), nullptr);
  EXPECT_NE(nb.EventBus(), nullptr);

  // Destroying one closes its stores; the directory opens again with what it committed.
  a->reset();
  auto again = NodeContext::Make(ia, "/a", env);
  ASSERT_TRUE(again);
  EXPECT_EQ(db::GetHighstBlock(*(*again)->Stores().LevelDB), 9u);
}

}  // namespace
}  // namespace wuzo_chain::node
