#include "platform/redis/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/testenv/testenv.h"

namespace platform::redis {
namespace {

std::string Key(const std::string& name) {
  return "redis_test:" + std::to_string(getpid()) + ":" + name;
}

Options Fixture(int poolSize = 4) {
  Options o;
  o.addr = testenv::Get("MORVELA_REDIS_ADDR");
  o.poolSize = poolSize;
  return o;
}

// A port on which nothing listens: bound, then closed again.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

TEST(RedisClient, SetGetDelAreBinarySafeAndTellMissingFromPresent) {
  Client c(Fixture());
  ASSERT_TRUE(c.Ping().ok());
  std::string value("a\0b\r\n c", 7);
  std::string key = Key(std::string("k\0 y", 4));
  ASSERT_TRUE(c.Set(key, value).ok());
  auto got = c.Get(key);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, value);

  // An empty value is present, not missing.
  ASSERT_TRUE(c.Set(Key("empty"), "").ok());
  got = c.Get(Key("empty"));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "");

  std::vector<std::string> keys = {key, Key("empty"), Key("never-set")};
  auto n = c.Del(keys);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  got = c.Get(key);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
}

TEST(RedisClient, ServerErrorIsAnErrorAndKeepsTheConnectionUsable) {
  Client c(Fixture(1));
  std::string listKey = Key("list");
  ASSERT_TRUE(c.Set(listKey, "x").ok());
  // A string key can't take LPUSH: the server's WRONGTYPE reply must not read as a value.
  std::string_view lpush[] = {"LPUSH", listKey, "y"};
  auto r = c.Do(lpush);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(error::Contains(r.error(), "WRONGTYPE"));
  // GET of a key of another type fails instead of reporting a missing key.
  std::string_view del[] = {"DEL", listKey};
  ASSERT_TRUE(c.Do(del).has_value());
  std::string_view push[] = {"RPUSH", listKey, "a", "b"};
  ASSERT_TRUE(c.Do(push).has_value());
  auto got = c.Get(listKey);
  EXPECT_FALSE(got.has_value());
  // The single pooled connection still works.
  EXPECT_TRUE(c.Ping().ok());
  std::string_view range[] = {"LRANGE", listKey, "0", "-1"};
  auto arr = c.Do(range);
  ASSERT_TRUE(arr.has_value());
  ASSERT_EQ(arr->type, Reply::Type::Array);
  ASSERT_EQ(arr->elements.size(), 2u);
  EXPECT_EQ(arr->elements[1].str, "b");
  c.Del(std::vector<std::string>{listKey});
}

TEST(RedisClient, ConnectionFailuresAreErrors) {
  struct Case {
    std::string addr;
    std::string password;
    std::string want;
  };
  std::string fixture = testenv::Get("MORVELA_REDIS_ADDR");
  const Case cases[] = {
      {"", "", "invalid address"},
      {"localhost", "", "invalid address"},
      {"127.0.0.1:notaport", "", "invalid port"},
      {"127.0.0.1:" + std::to_string(ClosedPort()), "", "dial"},
      // The fixture server has no password: AUTH is refused, and so is the connection.
      {fixture, "secret-password", "AUTH"},
  };
  for (const auto& tc : cases) {
    Options o;
    o.addr = tc.addr;
    o.password = tc.password;
    Client c(o);
    error::Error err = c.Ping();
    ASSERT_FALSE(err.ok()) << tc.addr;
    EXPECT_TRUE(error::Contains(err, tc.want)) << err.Text();
    EXPECT_FALSE(error::Contains(err, "secret-password")) << err.Text();
    auto got = c.Get("k");
    EXPECT_FALSE(got.has_value()) << "a failed call must not read as a missing key";
  }
}

TEST(RedisClient, ConcurrentCallersShareASmallPool) {
  Client c(Fixture(2));
  std::string key = Key("counter");
  c.Del(std::vector<std::string>{key});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        std::string_view incr[] = {"INCR", key};
        auto r = c.Do(incr);
        ASSERT_TRUE(r.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = c.Get(key);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "1600");
  c.Del(std::vector<std::string>{key});
}

}  // namespace
}  // namespace platform::redis
