/*
 * Runs LoadConfigFile on small files in a temporary directory and compares the returned Config and
 * the text caught from standard output. One test covers a file that decodes in full, the other a
 * missing file and then one with unfit values.
 */
#include "morvela/conf/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testenv/testenv.h"

namespace morvela::conf {
namespace {

TEST(Config, EveryKeyInAnyCaseFillsItsField) {
  std::string path = platform::testenv::TempDir("conf") + "/config.yaml";
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // LoadConfigFile opens it.
  std::ofstream(path) << "NODE: 3\n"
                         "mysql: {IP: db, PORT: 3307, user: u, PASS: 'p@ss:/', dbname: im}\n"
                         "Mongo: {URI: 'mongodb://m', singlemsg: s, GROUPMSG: g}\n"
                         "REDIS: {addr: 'r:6379', pass: rp}\n";
  testing::internal::CaptureStdout();
  Config c = LoadConfigFile(path);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(c.Node, 3);
  EXPECT_EQ(c.Mysql.Ip, "db");
  EXPECT_EQ(c.Mysql.Port, 3307);
  EXPECT_EQ(c.Mysql.User, "u");
  EXPECT_EQ(c.Mysql.Pass, "p@ss:/");
  EXPECT_EQ(c.Mysql.DbName, "im");
  EXPECT_EQ(c.Mongo.Uri, "mongodb://m");
  EXPECT_EQ(c.Mongo.SingleMsg, "s");
  EXPECT_EQ(c.Mongo.GroupMsg, "g");
  EXPECT_EQ(c.Redis.Addr, "r:6379");
  EXPECT_EQ(c.Redis.Pass, "rp");
  // The data source text is kept byte for byte, unescaped, for the callers that expect it.
  EXPECT_EQ(FormatMysqlUrl(c), "u:p@ss:/@tcp(db:3307)/im?charset=utf8mb4&parseTime=true&loc=Local");
}

TEST(Config, ProblemsArePrintedOneLineEachAndTheRestIsKept) {
  std::string dir = platform::testenv::TempDir("conf");
  testing::internal::CaptureStdout();
  // The directory must not hold a config.yaml yet, as the expected text is that of a failed open.
  Config missing = LoadConfigFile(dir + "/config.yaml");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "open " + dir + "/config.yaml: No such file or directory\n");
  EXPECT_EQ(missing.Redis.Addr, "");

  std::ofstream(dir + "/config.yaml") << "Node: x1\nRedis: {Addr: 'h:1', Pass: [secret]}\n";
  testing::internal::CaptureStdout();
  Config partial = LoadConfigFile(dir + "/config.yaml");
  out = testing::internal::GetCapturedStdout();
  // Node is no number and Pass is a list, which makes two reports; Addr beside the refused Pass is
  // still stored.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  // A refused value may be a password, so its report must not quote it.
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(partial.Node, 0);
  EXPECT_EQ(partial.Redis.Addr, "h:1");
}

}  // namespace
}  // namespace morvela::conf
