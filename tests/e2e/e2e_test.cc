// The whole import over real stores and servers: the program's "seq" and "sync" modes over the
// sample log root, then the rows and documents they leave.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "morvela/model/schema.h"
#include "platform/mongo/client.h"
#include "platform/mongo/collection.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"
#include "platform/testenv/testenv.h"
#include "tests/samples/samples.h"

namespace tests::samples {
namespace {

using platform::testenv::Get;

constexpr const char* kDb = "morvela_e2e";

std::shared_ptr<platform::sql::DB> Open(const std::string& db) {
  platform::sql::Config c;
  c.host = Get("MORVELA_MYSQL_HOST");
  c.port = static_cast<unsigned>(std::stoul(Get("MORVELA_MYSQL_PORT")));
  c.user = Get("MORVELA_MYSQL_USER");
  c.password = Get("MORVELA_MYSQL_PASS");
  c.database = db;
  auto r = platform::sql::DB::Open(c);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : nullptr;
}

int64_t Count(platform::sql::DB& db, const std::string& query) {
  auto row = db.QueryRow(query);
  EXPECT_TRUE(row.has_value()) << query << ": " << row.error().Text();
  return row ? row->Int(0) : -1;
}

// Disabled while the handlers of 700, 7004, 7090, 80114, 8113, 80223 and 8194 are still stubs and
// the start-up does not set up the single-chat handler's message stores; remove the prefix once
// they are built.
TEST(Import, DISABLED_SeqThenSyncImportsEveryHandlersEntries) {
  std::string run = platform::testenv::TempDir("e2e");
  SampleSet set = DemoSet();
  ASSERT_FALSE(WriteRoot(run + "/logData", set.root));
  std::filesystem::create_directory_symlink("logData", run + "/syncLogData");

  // A database, collections and cluster keys of this test's own.
  auto admin = Open("");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(std::string("DROP DATABASE IF EXISTS ") + kDb).has_value());
  ASSERT_TRUE(admin->Exec(std::string("CREATE DATABASE ") + kDb).has_value());
  auto db = Open(kDb);
  ASSERT_TRUE(db);
  std::string schema = Get("MORVELA_SOURCE_DIR") + "/morvela/model/schema.sql";
  ASSERT_FALSE(morvela::model::ApplySchema(*db, schema));
  platform::redis::Options ro;
  ro.addr = Get("MORVELA_REDIS_ADDR");
  platform::redis::Client redis(ro);
  for (int n = 1; n <= 1000; ++n) {
    auto s = std::to_string(n);
    std::vector<std::string> keys = {"max:" + s + ":node", "max:" + s + ":seq", "consumerSeq:" + s};
    ASSERT_TRUE(redis.Del(keys).has_value());
  }
  auto mongo = platform::mongo::Client::ForURI(Get("MORVELA_MONGO_URI"));
  ASSERT_TRUE(mongo.has_value());
  platform::mongo::Collection single(*mongo, "Message", "e2e_single");
  platform::mongo::Collection group(*mongo, "Message", "e2e_group");
  bson_t all = BSON_INITIALIZER;
  ASSERT_TRUE(single.DeleteMany(&all).has_value());
  ASSERT_TRUE(group.DeleteMany(&all).has_value());

  std::ofstream(run + "/config.yaml")
      << "Node: 4\nMysql:\n  Ip: " << Get("MORVELA_MYSQL_HOST")
      << "\n  Port: " << Get("MORVELA_MYSQL_PORT") << "\n  User: " << Get("MORVELA_MYSQL_USER")
      << "\n  Pass: " << Get("MORVELA_MYSQL_PASS") << "\n  DbName: " << kDb
      << "\nMongo:\n  Uri: " << Get("MORVELA_MONGO_URI")
      << "\n  SingleMsg: e2e_single\n  GroupMsg: e2e_group\nRedis:\n  Addr: "
      << Get("MORVELA_REDIS_ADDR") << "\n";
  std::string bin = Get("MORVELA_BINARY_DIR") + "/morvela/main/morvela";
  for (const char* mode : {"seq", "sync"}) {
    std::string cmd = "cd '" + run + "' && '" + bin + "' " + mode + " >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << mode;
  }

  const auto& u = set.users;
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM users"), 4);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM users WHERE addr='" + B58(u[0]) +
                           "' AND nickname='alice2' AND avatar_id=42"),
            1);
  EXPECT_EQ(
      Count(*db, "SELECT COUNT(*) FROM contacts WHERE user_addr='" + B58(u[0]) +
                     "' AND contact_addr='" + B58(u[1]) + "' AND remark='Bobby' AND is_top=1"),
      1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM contacts WHERE user_addr='" + B58(u[1]) +
                           "' AND contact_addr='" + B58(u[0]) + "'"),
            1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM contacts"), 3);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM `groups` WHERE addr='" + B58(set.group) +
                           "' AND name='best friends'"),
            1);
  EXPECT_EQ(
      Count(*db, "SELECT COUNT(*) FROM group_users WHERE group_addr='" + B58(set.group) + "'"), 4);
  auto docs = single.Find(&all);
  ASSERT_TRUE(docs.has_value());
  EXPECT_EQ(docs->size(), 6u);
  auto gdocs = group.Find(&all);
  ASSERT_TRUE(gdocs.has_value());
  EXPECT_EQ(gdocs->size(), 2u);
}

}  // namespace
}  // namespace tests::samples
