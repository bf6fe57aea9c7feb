#include "utils/time_token.h"

#include <gtest/gtest.h>

#include <future>

namespace utils {
namespace {

TEST(GetTimeToken, UnlimitedClassAndTokenChannel) {
  EXPECT_TRUE(GetTimeToken("free", false));
  EXPECT_TRUE(GetTimeToken("free", true));

  auto ch = std::make_shared<Chan<bool>>(2);
  {
    std::unique_lock l(timetokenChanLock);
    timetokenChan["limited"] = ch;
  }
  ch->TrySend(true);
  EXPECT_TRUE(GetTimeToken("limited", false));
  EXPECT_FALSE(GetTimeToken("limited", false));  // drained

  // A waiting caller blocks outside the lock until a token comes.
  auto waiter = std::async(std::launch::async, [] { return GetTimeToken("limited", true); });
  EXPECT_TRUE(GetTimeToken("other", false));  // the table stays usable meanwhile
  ch->Send(true);
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace utils
