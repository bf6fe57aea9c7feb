// The whole import over real stores and servers: the program's "seq", "sync" and "group" modes
// over the sample log root, then the claims, rows and documents they leave.

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "morvela/improto/improto.h"
#include "morvela/model/schema.h"
#include "morvela/mongo/documents.h"
#include "platform/mongo/client.h"
#include "platform/mongo/collection.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"
#include "platform/testenv/testenv.h"
#include "tests/samples/samples.h"

namespace tests::samples {
namespace {

using platform::testenv::Get;
using Table = std::vector<std::vector<std::string>>;

constexpr const char* kDb = "morvela_e2e";
constexpr const char* kNode = "4";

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

std::string Text(const platform::sql::Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "NULL";
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

std::string Key(const std::string& x, const std::string& y) {
  return std::min(x, y) + "_" + std::max(x, y);
}

// What the import leaves behind, gathered once: the tests only read it.
struct Imported {
  SampleSet set;
  std::string run;
  std::map<std::string, int> exitStatus;
  std::shared_ptr<platform::sql::DB> db;
  std::vector<morvela::mongo::SingleMsg> single;
  std::vector<morvela::mongo::GroupMsg> group;
  std::map<std::string, std::optional<std::string>> redis;
  std::string logs;
};

void RunImport(Imported& im) {
  im.set = DemoSet();
  im.run = platform::testenv::TempDir("e2e");
  ASSERT_FALSE(WriteRoot(im.run + "/logData", im.set.root));
  std::filesystem::create_directory_symlink("logData", im.run + "/syncLogData");

  // A database, collections and cluster keys of this test's own.
  auto admin = Open("");
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->Exec(std::string("DROP DATABASE IF EXISTS ") + kDb).has_value());
  ASSERT_TRUE(admin->Exec(std::string("CREATE DATABASE ") + kDb).has_value());
  im.db = Open(kDb);
  ASSERT_TRUE(im.db);
  std::string schema = Get("MORVELA_SOURCE_DIR") + "/morvela/model/schema.sql";
  ASSERT_FALSE(morvela::model::ApplySchema(*im.db, schema));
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

  std::ofstream(im.run + "/config.yaml")
      << "Node: " << kNode << "\nMysql:\n  Ip: " << Get("MORVELA_MYSQL_HOST")
      << "\n  Port: " << Get("MORVELA_MYSQL_PORT") << "\n  User: " << Get("MORVELA_MYSQL_USER")
      << "\n  Pass: " << Get("MORVELA_MYSQL_PASS") << "\n  DbName: " << kDb
      << "\nMongo:\n  Uri: " << Get("MORVELA_MONGO_URI")
      << "\n  SingleMsg: e2e_single\n  GroupMsg: e2e_group\nRedis:\n  Addr: "
      << Get("MORVELA_REDIS_ADDR") << "\n";
  std::string bin = Get("MORVELA_BINARY_DIR") + "/morvela/main/morvela";
  for (const char* mode : {"seq", "sync", "group"}) {
    std::string cmd = "cd '" + im.run + "' && '" + bin + "' " + mode + " >/dev/null";
    im.exitStatus[mode] = std::system(cmd.c_str());
  }

  for (const auto& [cluster, records] : im.set.root) {
    auto n = std::to_string(cluster);
    for (auto key : {"max:" + n + ":node", "max:" + n + ":seq"}) {
      auto v = redis.Get(key);
      ASSERT_TRUE(v.has_value()) << v.error().Text();
      im.redis[key] = *v;
    }
  }
  auto docs = single.Find(&all);
  ASSERT_TRUE(docs.has_value()) << docs.error().Text();
  for (const auto& d : *docs) {
    ASSERT_FALSE(morvela::mongo::FromBson(d.get(), im.single.emplace_back()));
  }
  auto gdocs = group.Find(&all);
  ASSERT_TRUE(gdocs.has_value()) << gdocs.error().Text();
  for (const auto& d : *gdocs) {
    ASSERT_FALSE(morvela::mongo::FromBson(d.get(), im.group.emplace_back()));
  }
  std::error_code ec;
  for (const auto& f : std::filesystem::recursive_directory_iterator(im.run + "/logs", ec)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    im.logs.append(std::istreambuf_iterator<char>(in), {});
  }
}

class Import : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    im_ = new Imported;
    RunImport(*im_);
  }
  static void TearDownTestSuite() {
    delete im_;
    im_ = nullptr;
  }

  // The rows of a query, every column as text, sorted.
  static Table Rows(const std::string& query) {
    Table out;
    if (!im_->db) return out;
    auto rows = im_->db->Query(query);
    EXPECT_TRUE(rows.has_value()) << query << ": " << rows.error().Text();
    if (!rows) return out;
    for (const auto& r : *rows) {
      auto& row = out.emplace_back();
      for (size_t i = 0; i < r.size(); ++i) row.push_back(Text(r[i]));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static Table Sorted(Table t) {
    std::sort(t.begin(), t.end());
    return t;
  }
  static std::string B(int user) { return B58(im_->set.users[user]); }
  static std::string T(int64_t ms) { return std::to_string(ms); }

  static Imported* im_;
};
Imported* Import::im_ = nullptr;

TEST_F(Import, ModesSucceedAndClaimEveryCluster) {
  EXPECT_EQ(im_->exitStatus, (std::map<std::string, int>{{"group", 0}, {"seq", 0}, {"sync", 0}}));
  for (const auto& [cluster, records] : im_->set.root) {
    auto n = std::to_string(cluster);
    EXPECT_EQ(im_->redis["max:" + n + ":node"], kNode) << cluster;
    EXPECT_EQ(im_->redis["max:" + n + ":seq"], std::to_string(records.size())) << cluster;
  }
  // Every entry reached a handler that took it: nothing was retried to the end and logged.
  EXPECT_FALSE(im_->logs.empty());
  EXPECT_EQ(im_->logs.find("handler error"), std::string::npos) << im_->logs;
}

TEST_F(Import, UsersAndTheirCounters) {
  const auto& at = im_->set.profileAt;
  // alice's second upload updated nickname and avatar only, raised the version and u_time.
  EXPECT_EQ(
      Rows("SELECT addr, nickname, avatar_id, avatar_url, ed_puk, cur_puk, version, c_time,"
           " u_time = c_time FROM users"),
      Sorted({
          {B(0), "alice2", "42", "https://img.example/a2", "ed-alice", "cur-alice", "2", T(at[0]),
           "0"},
          {B(1), "bob", "11", "https://img.example/bob", "ed-bob", "cur-bob", "1", T(at[1]), "1"},
          {B(2), "carol", "12", "https://img.example/carol", "ed-carol", "cur-carol", "1", T(at[2]),
           "1"},
          {B(3), "dave", "0", "https://img.example/dave", "ed-dave", "cur-dave", "1", T(at[3]),
           "1"},
      }));
  // One contact change raises the owner's counter by one; the group contacts add one each.
  EXPECT_EQ(Rows("SELECT user_addr, contact_ver FROM user_versions"),
            Sorted({{B(0), "5"}, {B(1), "3"}, {B(2), "0"}, {B(3), "1"}}));
}

TEST_F(Import, Contacts) {
  const auto& at = im_->set.receiptAt;
  std::string g = B58(im_->set.group);
  EXPECT_EQ(
      Rows("SELECT user_addr, contact_addr, remark, role_type, disturb, state, is_top, ed_puk,"
           " cur_puk, version, c_time FROM contacts WHERE role_type = 0"),
      Sorted({
          // Added by alice's upload, then renamed, pinned and muted by the saved friend data.
          {B(0), B(1), "Bobby", "0", "1", "0", "1", "ed-bob", "cur-bob", "3", T(at[0])},
          // Added, then removed by alice's second upload.
          {B(0), B(2), "Carol", "0", "0", "-1", "0", "ed-carol", "cur-carol", "4", T(at[0])},
          // Added from the from entry, then updated with the to entry's remark and top flag.
          {B(1), B(0), "mine", "0", "0", "0", "1", "ed-alice", "cur-alice", "2", T(at[1])},
      }));
  // The group backfill gives every member in the group the group as a contact; carol left and
  // the dissolved group has no members.
  EXPECT_EQ(Rows("SELECT user_addr, contact_addr, remark, disturb, state, version FROM contacts"
                 " WHERE role_type = 1"),
            Sorted({{B(0), g, "A", "0", "0", "5"},
                    {B(1), g, "Bee", "0", "0", "3"},
                    {B(3), g, "D", "0", "0", "1"}}));
}

TEST_F(Import, GroupsAndMembers) {
  const auto& at = im_->set.groupAt;
  std::string g = B58(im_->set.group), h = B58(im_->set.dissolved);
  EXPECT_EQ(
      Rows("SELECT addr, name, head_url, introduction, config, user_cnt, max_user_cnt,"
           " status, version, conf_modify_head_nickname, conf_group_membership_restriction,"
           " conf_full_site_no_speaking, conf_member_protection, c_time FROM `groups`"),
      Sorted({
          // 3 created, dave joined, carol left; renamed once with new settings.
          {g, "best friends", "img://g2", "", "0", "3", "1000", "0", "2", "1", "2", "3", "4",
           T(at[0])},
          {h, "short lived", "", "", "0", "2", "1000", "-1", "1", "0", "0", "0", "0", T(at[1])},
      }));
  // The member counter: 1 at creation, then one per change (join, leave, two updates).
  EXPECT_EQ(Rows("SELECT group_addr, join_ver, member_ver FROM group_versions"),
            Sorted({{g, "0", "5"}, {h, "0", "1"}}));
  // Member rows of the dissolved group are gone; an update keeps a member's version.
  EXPECT_EQ(Rows("SELECT group_addr, user_addr, nickname, in_group, role, version,"
                 " c_time = " +
                 T(at[0]) + " FROM group_users"),
            Sorted({{g, B(0), "A", "1", "0", "1", "1"},
                    {g, B(1), "Bee", "1", "2", "1", "1"},
                    {g, B(2), "C", "0", "2", "3", "1"},
                    {g, B(3), "D", "1", "1", "2", "0"}}));
}

TEST_F(Import, MessageCounters) {
  const auto& u = im_->set.users;
  const auto& at = im_->set.groupAt;
  // Single chats start their counter at the first message; a group's starts at its creation
  // and outlives its dissolution. Clearing a conversation keeps its counter.
  EXPECT_EQ(Rows("SELECT msg_key, msg_max_id, msg_min_id, op_ver, c_time FROM message_versions"),
            Sorted({
                {Key(B58(u[0]), B58(u[1])), "3", "1", "0", "0"},
                {Key(B58(u[2]), B58(u[3])), "2", "1", "0", "0"},
                {Key(B58(u[1]), B58(u[2])), "1", "1", "0", "0"},
                {Key(B58(u[0]), B58(u[2])), "1", "1", "0", "0"},
                {B58(im_->set.group), "2", "0", "0", T(at[0])},
                {B58(im_->set.dissolved), "1", "0", "0", T(at[1])},
            }));
}

TEST_F(Import, SingleChatDocuments) {
  Table want, got;
  std::map<std::string, int64_t> ids;
  for (const auto& ch : im_->set.chats) {
    std::string from = B58(ch.from), to = B58(ch.to), key = Key(from, to);
    int64_t id = ++ids[key];
    if (key == Key(B(0), B(2))) continue;  // cleared when alice removed carol
    morvela::improto::SingleChatReq req;
    req.set_receiveraddr(to);
    req.set_senderpuk(Hex(ch.curPuk));
    req.set_messagetype(morvela::improto::MESSAGE_TYPE_NORMAL);
    req.set_content(ch.content);
    auto content = morvela::improto::Marshal(req);
    ASSERT_TRUE(content.has_value());
    want.push_back({key, T(id), from, to, Hex(*content), T(ch.msgType), "0", "0", "0", "1",
                    T(ch.at), T(ch.at)});
  }
  for (const auto& d : im_->single) {
    auto ms = [](const auto& t) { return t ? T(t->time_since_epoch().count()) : "unset"; };
    got.push_back({d.MsgKey, T(d.MsgID), d.FromAddr, d.ToAddr,
                   Hex({reinterpret_cast<const char*>(d.Content.data()), d.Content.size()}),
                   T(d.MsgType), T(d.State), T(d.SendTime), T(d.ReadTime), T(d.IsOld),
                   ms(d.CreateAt), ms(d.UpdateAt)});
  }
  EXPECT_EQ(Sorted(got), Sorted(want));
}

TEST_F(Import, GroupChatDocuments) {
  Table want, got;
  std::map<std::string, int64_t> ids;
  for (const auto& ch : im_->set.groupChats) {
    std::string to = B58(ch.to);
    int64_t id = ++ids[to];
    if (ch.to == im_->set.dissolved) continue;  // deleted with the group
    // The mentions go into the document, not into the stored request.
    morvela::improto::GroupChatReq req;
    req.set_groupaddr(to);
    req.set_messagetype(morvela::improto::MESSAGE_TYPE_GROUP);
    req.set_content(ch.content);
    auto content = morvela::improto::Marshal(req);
    ASSERT_TRUE(content.has_value());
    std::string atList;
    for (const auto& a : ch.atAddrs) atList += (atList.empty() ? "" : ",") + a;
    want.push_back({to, T(id), B58(ch.from), Hex(*content), T(ch.msgType), "0", atList, "1",
                    T(ch.at), T(ch.at)});
  }
  for (const auto& d : im_->group) {
    auto ms = [](const auto& t) { return t ? T(t->time_since_epoch().count()) : "unset"; };
    got.push_back({d.MsgKey, T(d.MsgID), d.FromAddr,
                   Hex({reinterpret_cast<const char*>(d.Content.data()), d.Content.size()}),
                   T(d.MsgType), T(d.State), d.AtList, T(d.IsOld), ms(d.CreateAt), ms(d.UpdateAt)});
  }
  EXPECT_EQ(Sorted(got), Sorted(want));
}

}  // namespace
}  // namespace tests::samples
