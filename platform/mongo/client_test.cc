#include "platform/mongo/client.h"

#include <gtest/gtest.h>

#include "platform/testenv/testenv.h"

namespace platform::mongo {
namespace {

TEST(ClientTest, OneClientPerURIAndPing) {
  std::string uri = testenv::Get("MORVELA_MONGO_URI");
  auto a = Client::ForURI(uri);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_TRUE((*a)->Ping().ok());
  auto b = Client::ForURI(uri);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
}

TEST(ClientTest, BadURIAndUnreachableServerFail) {
  EXPECT_FALSE(Client::ForURI("not-a-uri").has_value());
  // Port 1 on loopback refuses connections; a short selection timeout keeps the test quick.
  auto c = Client::ForURI("mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200");
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(c.error().Text().empty());
}

}  // namespace
}  // namespace platform::mongo
