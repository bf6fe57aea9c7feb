/*
 * Checks the configuration against values written out by hand, so a change to a table, path,
 * message or key prefix shows up here. Tests that read the globals or flags call Init themselves;
 * as it does its work once, they can run alone or in any order. The ratio check and the decoders
 * get lists local to the test and leave the globals alone.
 */
#include "wuzo_chain/config/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "platform/flags/flags.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/node_settings.h"
#include "wuzo_chain/config/params.h"

namespace wuzo_chain::config {
namespace {

using platform::error::Error;

// Runs the start-up check a host runs over a bad list, as the program does.
[[noreturn]] void StartWithBadRatios() {
  // In units of 10^-8 this is 50'000'000 + 50'000'001, one unit over the limit.
  std::vector<RoleReward> bad = {{0.5, "a"}, {0.50000001, "b"}};
  if (Error err = CheckRoleReward(bad, nullptr)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::_Exit(1);
  }
  // Reached only if the check accepts the list; status 0 then fails the death test.
  std::_Exit(0);
}

TEST(Config, InitPassesWithBuiltInTables) {
  ASSERT_TRUE(Init().ok());
  for (const char* n : {"team", "ecology", "operate", "divvy", "foundation"}) {
    EXPECT_TRUE(IsRoleReward(n)) << n;
  }
  EXPECT_FALSE(IsRoleReward("Team"));
  EXPECT_FALSE(IsRoleReward(""));
  EXPECT_EQ(DB_path, "wallet/data");
  EXPECT_EQ(DB_path_temp, "wallet/temp");
  EXPECT_EQ(SQLITE3DB_path, "conf/sqlite3.db");
  EXPECT_EQ(Store_fileinfo_cache, "store/cache");
  EXPECT_EQ(ReqLimiterMap.at("sendtoaddress").Limit, 1'600'000u);
  EXPECT_EQ(ReqLimiterMap.at("default").Burst, 8'000'000u);
  // The keys are plain numbers, 20 for Wallet_tx_type_contract and 4 for Wallet_tx_type_pay, so a
  // renumbered type fails here.
  EXPECT_EQ(TxRateMap.at(20).N, "TIMETOKEN_ContractTx_Create");
  EXPECT_EQ(TxRateMap.at(4).R, 200'000);
  EXPECT_TRUE(BlockHashsMap.empty());
  EXPECT_GT(CPUNUM, 0);
}

// The defaults hold only while nothing has parsed a command line into the shared flag set.
TEST(Config, FlagDefaults) {
  ASSERT_TRUE(Init().ok());
  EXPECT_EQ(flags::Port(), 9811);
  EXPECT_EQ(flags::NetId(), 20);
  EXPECT_EQ(flags::DbCache(), 25);
  EXPECT_EQ(flags::Input_pstrName(), "pelko");
  EXPECT_EQ(flags::Conf(), "conf/config.json");
  EXPECT_EQ(flags::rpcServer(), false);
  EXPECT_EQ(flags::WebStatic(), "");
  auto f = platform::flags::CommandLine().Lookup("westatic");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->usage, "本地web静态文件目录");
  // Counts the whole process-wide set, so a flag registered by other linked code would also change
  // it.
  EXPECT_EQ(platform::flags::CommandLine().All().size(), 19u);
}

TEST(Config, RoleRewardRatios) {
  struct Case {
    std::vector<RoleReward> list;
    std::string err;
  };
  // The cases sit on the limits: a sum of exactly 1 passes, one unit more fails, eight decimals
  // pass and nine fail. The 1e300 pair cancels to 0, which shows that the sum is exact and judged
  // only at the end.
  const std::vector<Case> cases = {
      {RoleRewardList, ""},
      {{{0.5, "a"}, {0.5, "b"}}, ""},
      {{{0.5, "a"}, {0.50000001, "b"}}, "role reward ratio sum"},
      {{{0.000000001, "a"}}, "role reward ratio accuracy"},
      {{{0.00000001, "a"}}, ""},
      {{{1e300, "a"}, {-1e300, "b"}}, ""},
      {{{2, "a"}}, "role reward ratio sum"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    Error err = CheckRoleReward(c.list, &names);
    EXPECT_EQ(err.Text(), c.err) << c.list[0].Ratio;
    if (c.err.empty()) {
      EXPECT_EQ(names.size(), c.list.size());
    }
  }
}

// The start-up step a host runs: a bad list ends the process with the message and status 1.
TEST(ConfigDeathTest, BadRatiosStopTheStart) {
  // GoogleTest runs suites whose names end in DeathTest first, before other tests can start
  // threads.
  EXPECT_EXIT(StartWithBadRatios(), testing::ExitedWithCode(1), "role reward ratio sum");
}

TEST(Config, RewardSchedule) {
  // Pairs of neighbouring heights pin the exclusive bounds: 964'223'999 is the last height with a
  // reward. 93'312'000 is 3 * 31'104'000.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 810'000'000},          {31'103'999, 810'000'000}, {31'104'000, 710'000'000},
      {93'312'000, 300'000'000}, {964'223'999, 10'000'000}, {964'224'000, 0},
      {UINT64_MAX, 0},
  };
  for (auto [h, r] : cases) EXPECT_EQ(ClacRewardForBlockHeightV2(h), r) << h;
  NodeSettings s;
  EXPECT_EQ(s.ClacRewardForBlockHeightFun.load()(0), 810'000'000u);
}

TEST(Config, CustomOrderBlockHash) {
  BlockHashsMapType m;
  std::vector<std::string> one = {"aa"};
  EXPECT_TRUE(addCustomOrderBlockHash(one, m).ok());
  EXPECT_TRUE(m.empty());
  std::vector<std::string> two = {"0a0b", "FF"};
  EXPECT_TRUE(addCustomOrderBlockHash(two, m).ok());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("0a0b"), (std::vector<std::string>{"\x0a\x0b", "\xff"}));
  // The first hash is valid and the second is not, so the unchanged size below proves that nothing
  // is stored halfway.
  std::vector<std::string> bad = {"0c", "0g"};
  EXPECT_FALSE(addCustomOrderBlockHash(bad, m).ok());
  std::vector<std::string> odd = {"0c", "abc"};
  EXPECT_EQ(addCustomOrderBlockHash(odd, m).Text(), "encoding/hex: odd length hex string");
  EXPECT_EQ(m.size(), 1u);

  std::vector<ExcludeTx> ex = {{5, "0102", ""}};
  EXPECT_TRUE(DecodeExcludeTx(ex).ok());
  EXPECT_EQ(ex[0].TxByte, "\x01\x02");
  EXPECT_EQ(ex[0].TxStr, "");
  std::vector<ExcludeTx> exBad = {{5, "zz", ""}};
  // rfind with position 0 tests for a prefix, leaving the reported byte open.
  EXPECT_EQ(DecodeExcludeTx(exBad).Text().rfind("交易hash不规范:encoding/hex", 0), 0u);
}

TEST(Config, ErrorsAndPrefixes) {
  EXPECT_EQ(ERROR_deposit_witness.Text(), "deposit shoud be:100000000000000");
  EXPECT_EQ(ERROR_deposit_free_gas.Text(), "deposit shoud be:5000000000");
  EXPECT_TRUE(ERROR_name_deposit.Text().ends_with("least1"));
  EXPECT_EQ(ERROR_db_not_exist.Text(), "db key not find");
  // Same text, yet not equal: errors compare by identity.
  EXPECT_FALSE(ERROR_params_fail == Error::New("params fail"));

  EXPECT_EQ(std::size(kAllKeyPrefixes), 56u);
  std::set<std::string_view> seen;
  for (std::string_view p : kAllKeyPrefixes) {
    EXPECT_EQ(p.size(), 2u);
    // insert reports false for a prefix seen before, so this proves all of them distinct.
    EXPECT_TRUE(seen.insert(p).second);
  }
  EXPECT_EQ(DBKEY_revoke_deposit_frozen_hashs, std::string_view("\x01\x38", 2));
  // The explicit length is needed because the first byte is zero, which would otherwise end the
  // literal at once.
  EXPECT_EQ(DBKEY_SPECIAL_CONTRACT, std::string_view("\x00\x0a", 2));
}

TEST(Config, NodeSettings) {
  NodeSettings a;
  EXPECT_EQ(a.AreaName.size(), 32u);
  EXPECT_TRUE(a.EnableFreeGas && a.EnableCache);
  EXPECT_FALSE(a.InitNode);
  // The default prefix is there before anything asks for it, and an empty one takes it too.
  EXPECT_EQ(a.chain.AddrPre(), "IM");
  NodeSettingsInit empty;
  empty.addrPre.clear();
  EXPECT_EQ(NodeSettings(empty).chain.AddrPre(), "IM");
  NodeSettingsInit init;
  init.addrPre = "XY";
  init.areaText = "otherchain";
  NodeSettings b(init);
  // A different areaText must lead to a different AreaName.
  EXPECT_NE(a.AreaName, b.AreaName);
  EXPECT_EQ(b.chain.AddrPre(), "XY");
}

}  // namespace
}  // namespace wuzo_chain::config
