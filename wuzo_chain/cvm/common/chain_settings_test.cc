#include "wuzo_chain/cvm/common/chain_settings.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace wuzo_chain::cvm::common {
namespace {

TEST(ChainSettingsTest, DefaultIsWrittenOnceAndOnlyWhenEmpty) {
  ChainSettings empty;
  EXPECT_EQ(empty.AddrPre(), "");
  EXPECT_EQ(empty.AddrPreOrDefault(), "IM");
  EXPECT_EQ(empty.AddrPre(), "IM");
  ChainSettings set("TX");
  EXPECT_EQ(set.AddrPreOrDefault(), "TX");
  EXPECT_EQ(set.AddrPre(), "TX");
}

// Many first users at once: every one sees the same prefix (the sanitizer build checks the
// access pattern).
TEST(ChainSettingsTest, ConcurrentFirstUse) {
  ChainSettings s;
  std::vector<std::jthread> threads;
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = i % 2 ? s.AddrPreOrDefault() : s.AddrPre(); });
  }
  threads.clear();
  for (int i = 0; i < 8; ++i) {
    if (i % 2) {
      EXPECT_EQ(seen[i], "IM");
    }
    EXPECT_TRUE(seen[i] == "IM" || seen[i].empty());
  }
}

}  // namespace
}  // namespace wuzo_chain::cvm::common
