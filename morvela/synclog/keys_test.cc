/*
 * Checks the key names and ReadIntKey against a live Redis server, whose address comes from the
 * test environment. One test covers answered reads, the other failing ones.
 */
#include "morvela/synclog/keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testenv/testenv.h"

namespace morvela::synclog {
namespace {

TEST(ClusterKeys, NamesAndIntegerReads) {
  EXPECT_EQ(NodeKey(7), "max:7:node");
  EXPECT_EQ(SeqKey(1000), "max:1000:seq");
  EXPECT_EQ(ConsumerSeqKey(1), "consumerSeq:1");

  platform::redis::Options o;
  o.addr = platform::testenv::Get("MORVELA_REDIS_ADDR");
  platform::redis::Client cli(o);
  // The process id keeps concurrent runs on one server from sharing keys; the missing-key case
  // needs a key that nobody has set.
  std::string prefix = "keys_test:" + std::to_string(getpid()) + ":";
  struct Case {
    std::optional<std::string> stored;
    int64_t want;
  };
  // The fallback 9 differs from each parsable value here, so a result of 9 shows that the fallback
  // was taken.
  const Case cases[] = {
      {std::nullopt, 9}, {"12", 12}, {"-3", -3}, {"abc", 9}, {"12x", 9}, {"", 9},
  };
  int i = 0;
  for (const auto& tc : cases) {
    std::string key = prefix + std::to_string(i++);
    if (tc.stored) {
      ASSERT_TRUE(cli.Set(key, *tc.stored).ok());
    }
    auto got = ReadIntKey(cli, key, 9);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, tc.want) << (tc.stored ? *tc.stored : "(missing)");
    cli.Del(std::vector<std::string>{key});
  }
}

TEST(ClusterKeys, AFailingRedisIsNotAMissingKey) {
  platform::redis::Options o;
  o.addr = platform::testenv::Get("MORVELA_REDIS_ADDR");
  platform::redis::Client cli(o);
  // A key of another type makes the server answer with an error.
  std::string key = "keys_test:" + std::to_string(getpid()) + ":list";
  std::string_view push[] = {"RPUSH", key, "x"};
  ASSERT_TRUE(cli.Do(push).has_value());
  // The fallback 0 must not come back here. Each failing read goes through all three tries, so
  // this test sleeps about 600 ms per read.
  auto got = ReadIntKey(cli, key, 0);
  EXPECT_FALSE(got.has_value());
  cli.Del(std::vector<std::string>{key});

  platform::redis::Options down;
  // A loopback port where normally nothing listens, so the call itself fails instead of getting an
  // error reply.
  down.addr = "127.0.0.1:1";
  platform::redis::Client unreachable(down);
  got = ReadIntKey(unreachable, NodeKey(1), 0);
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace morvela::synclog
