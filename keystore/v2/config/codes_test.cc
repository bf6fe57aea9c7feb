#include "keystore/v2/config/codes.h"

#include <gtest/gtest.h>

#include "utils/error.h"
#include "utils/init.h"

namespace keystore::v2::config {
namespace {

TEST(CodesDeathTest, StartUpRegistersEveryCodeOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process, so this process's registry stays as the next test expects it.
  EXPECT_EXIT(
      {
        utils::Init();
        Init();
        Init();
      },
      ::testing::ExitedWithCode(2), "error code repeat:40001");
}

TEST(CodesTest, RegistryHoldsTheTable) {
  utils::Init();
  Init();
  uint64_t expected = 40001;
  for (const CodeText& c : kCodeTexts) EXPECT_EQ(c.code, expected++);
  EXPECT_EQ(utils::errorCodeMap().Load(40001), "助记词无效");
  EXPECT_EQ(utils::errorCodeMap().Load(ERROR_code_wallet_incomplete),
            "\xe5\xaf\x86\xe9\x92\xa5\xe6\x96\x87\xe4\xbb\xb6\xe6\x8d\x9f\xe5\x9d\x8f\xef\xbc\x8c"
            "\xe4\xb8\x8d\xe5\xae\x8c\xe6\x95\xb4");
  EXPECT_EQ(utils::errorCodeMap().Load(40017), "不能使用的种子");
  EXPECT_EQ(utils::errorCodeMap().Load(40021), "地址密码与钱包密码不一至");
  for (const CodeText& c : kCodeTexts) EXPECT_EQ(utils::errorCodeMap().Load(c.code), c.text);
  // The utilities' own codes stay as they were.
  EXPECT_EQ(utils::errorCodeMap().Load(2), "系统错误--自己节点");
  EXPECT_EQ(utils::errorCodeMap().Load(40022), std::nullopt);
}

}  // namespace
}  // namespace keystore::v2::config
