/*
 * Runs the group imports against SQL and MongoDB stores and checks the rows and documents they
 * leave behind. Small builders make the serialized payloads, the fixture opens the stores once for
 * the whole suite, and query helpers read the results back. Because the tests share these stores,
 * each works in its own range of numbers, which Raw and Text turn into addresses. The tests hand
 * the fixture's stores straight to the imports, except for the last two, which call the registered
 * handlers and so depend on the installed stores; both remove those again at their end.
 */
#include "morvela/synclog/group_handlers.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "morvela/improto/improto.h"
#include "morvela/model/testing.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/handlers.h"
#include "platform/mongo/collection.h"
#include "wuzoim/protos/group_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace {

namespace base58 = keystore::adapter::base58;
using platform::error::Error;
using wuzoim::protos::GroupMember;

// The trailing 123 milliseconds would be lost if an import cut the time to whole seconds, so the
// exact comparisons below would notice it.
constexpr int64_t kTime = 1700000000123;

// A raw 32-byte address, distinct per n.
std::string Raw(int n) {
  // The first two bytes hold n, high byte first, so 300 gives 0x01 0x2c, and values from 0 to
  // 65535 stay distinct.
  std::string a(32, '\x5a');
  a[0] = static_cast<char>(n >> 8);
  a[1] = static_cast<char>(n);
  return a;
}
std::string Text(int n) { return base58::Encode(Raw(n)); }

// The span only borrows `s`, so the string must outlive the call. The tests therefore keep each
// payload in a named variable instead of passing a temporary.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The id goes in unchanged, so the caller chooses between raw bytes (Raw) and base58 text (Text).
GroupMember Member(std::string id, wuzoim::protos::Member_Status status, std::string nick = "") {
  GroupMember m;
  m.MemberId = std::move(id);
  m.MemberStatus = status;
  m.NickName = std::move(nick);
  return m;
}

constexpr auto kOwner = wuzoim::protos::Member_Status_OWNER;
constexpr auto kAdmin = wuzoim::protos::Member_Status_ADMIN;
constexpr auto kMasses = wuzoim::protos::Member_Status_MASSES;

// A group creation; list nullopt leaves the member list out.
std::string Creation(int group, std::optional<std::vector<GroupMember>> list) {
  wuzoim::protos::GroupTransactions tx;
  auto& info = tx.GroupInfo.emplace();
  info.GroupId = Raw(group);
  info.NickName = "name " + std::to_string(group);
  info.Img = "img";
  info.Announcement = "hello";
  // nullopt leaves the optional list record unset, while an empty vector sets it with no members,
  // so tests can send either shape.
  if (list) tx.GroupMemberList.emplace().List = std::move(*list);
  return *tx.Marshal();
}

// The group id is base58 text here, unlike the raw bytes in Creation. The dissolve tests use this
// payload too, with type 0 and no list.
std::string Change(const std::string& groupText, int32_t type,
                   std::optional<std::vector<GroupMember>> list) {
  wuzoim::protos::GroupMemberChange c;
  c.GroupId = groupText;
  c.GroupOperationTypes = type;
  if (list) c.GroupMemberList.emplace().List = std::move(*list);
  return *c.Marshal();
}

// Callers pass raw addresses for both ends, while the stored document is expected to carry their
// base58 text. Ext is set only when `at` is given.
std::string GroupMessage(const std::string& from, const std::string& to, int64_t msgType,
                         std::optional<std::vector<std::string>> at = std::nullopt) {
  wuzoim::protos::UserMessage m;
  m.From = from;
  m.To = to;
  m.Content = "group hello";
  m.MsgType = msgType;
  if (at) m.Ext.emplace().AtAddrs = std::move(*at);
  return *m.Marshal();
}

// A group-message store that records, for each insert, whether UserLock was held meanwhile.
class LockProbe final : public mongo::GroupMsgModel {
 public:
  explicit LockProbe(std::shared_ptr<mongo::GroupMsgModel> inner) : inner_(std::move(inner)) {}
  Error Insert(mongo::GroupMsg& data) override {
    // Written by the probing thread and read only after its join, so it needs no lock of its own.
    bool held = false;
    // Probed from another thread: the inserting thread may be the lock's owner.
    std::thread([&] {
      // The lock is given back at once; keeping it would leave it owned by a finished thread and
      // block the next import that needs it.
      if (UserLock().try_lock()) {
        UserLock().unlock();
      } else {
        held = true;
      }
    }).join();
    lockHeld.push_back(held);
    return inner_->Insert(data);
  }
  platform::error::Result<mongo::GroupMsg> FindOne(std::string_view id) override {
    return inner_->FindOne(id);
  }
  platform::error::Result<platform::mongo::UpdateResult> Update(mongo::GroupMsg& data) override {
    return inner_->Update(data);
  }
  platform::error::Result<int64_t> Delete(std::string_view id) override {
    return inner_->Delete(id);
  }
  Error DeleteGroupMsg(const std::string& groupId) override {
    return inner_->DeleteGroupMsg(groupId);
  }

  // One entry per Insert, in call order. The suite shares one probe, so a test must clear this
  // before sending the messages it wants to judge.
  std::vector<bool> lockHeld;

 private:
  std::shared_ptr<mongo::GroupMsgModel> inner_;
};

class GroupHandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new model::testing::Env(model::testing::FreshEnv("mv_grouph", 10));
    std::string uri = platform::testenv::Get("MORVELA_MONGO_URI");
    // The new ObjectId makes the name unique to this run, so documents left by an earlier run on
    // the same server cannot be counted.
    std::string name = "grouph_" + platform::mongo::ObjectId::New().Hex();
    // A server that is gone fails the suite here, before any test uses what was not made.
    auto groupMsg = mongo::NewGroupMsgModel(uri, "Message", name);
    ASSERT_TRUE(groupMsg.has_value()) << groupMsg.error().Text();
    auto groups = model::NewGroupsModel(env_->db, env_->cache);
    ASSERT_TRUE(groups.has_value()) << groups.error().Text();
    auto groupUsers = model::NewGroupUsersModel(env_->db, env_->cache);
    ASSERT_TRUE(groupUsers.has_value()) << groupUsers.error().Text();
    auto versions = model::NewMessageVersionsModel(env_->db, env_->cache);
    ASSERT_TRUE(versions.has_value()) << versions.error().Text();
    auto client = platform::mongo::Client::ForURI(uri);
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    probe_ = std::make_shared<LockProbe>(*groupMsg);
    models_.groups = *groups;
    models_.groupUsers = *groupUsers;
    models_.messageVersions = *versions;
    // The imports get the probe in place of the store it wraps, so each message insert is
    // recorded, while probe_ lets a test read what was seen.
    models_.groupMsg = probe_;
    // A direct view of the same documents, so the checks do not depend on the store under test to
    // find them.
    coll_ = new platform::mongo::Collection(*client, "Message", name);
  }

  // Returns the first column of the row, or -1 when no row could be read. In that case EXPECT_TRUE
  // has already failed the test, so the -1 cannot pass for a real value.
  static int64_t Count(const std::string& query, const platform::sql::Args& args) {
    auto row = env_->db->QueryRow(query, args);
    EXPECT_TRUE(row) << query;
    return row ? row->Int(0) : -1;
  }
  static int64_t Groups(int group) {
    return Count("select count(*) from `groups` where addr = ?", {Text(group)});
  }
  // "user:nickname:role" of the in-group members.
  static std::set<std::string> Members(const std::string& group) {
    auto rows = env_->db->Query(
        "select user_addr, nickname, role from group_users where group_addr = ? and in_group = 1",
        {group});
    EXPECT_TRUE(rows);
    // The query asks for no order, so the rows are compared as a set.
    std::set<std::string> out;
    for (const auto& r : *rows) out.insert(r.Str(0) + ":" + r.Str(1) + ":" + r.Str(2));
    return out;
  }
  // Builds the text Members gives for one row. The role is the stored number: 0 for kOwner, 1 for
  // kAdmin and 2 for kMasses.
  static std::string Want(int user, const std::string& nick, int role) {
    return Text(user) + ":" + nick + ":" + std::to_string(role);
  }
  // A creation leaves this at 1. Tests compare it before and after an import to show that no
  // member change was written.
  static int64_t MemberVer(const std::string& group) {
    return Count("select member_ver from group_versions where group_addr = ?", {group});
  }
  static int64_t UserCnt(const std::string& group) {
    return Count("select user_cnt from `groups` where addr = ?", {group});
  }

  static std::vector<mongo::GroupMsg> Docs(const std::string& key) {
    platform::mongo::Bson filter(BCON_NEW("msg_key", BCON_UTF8(key.c_str())));
    auto docs = coll_->Find(filter.get());
    std::vector<mongo::GroupMsg> out;
    if (!docs) {
      ADD_FAILURE() << docs.error().Text();
      return out;
    }
    for (const auto& d : *docs) {
      EXPECT_TRUE(mongo::FromBson(d.get(), out.emplace_back()).ok());
    }
    // The search asks for no order, and the tests rely on docs[0] being the message with the
    // lowest id.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.MsgID < b.MsgID; });
    return out;
  }

  // Creates group `group` with owner `group`+1 and members `group`+2 and `group`+3.
  static void CreateGroup(int group) {
    std::string data = Creation(group, std::vector{Member(Raw(group + 1), kOwner, "o"),
                                                   Member(Raw(group + 2), kMasses, "b"),
                                                   Member(Raw(group + 3), kMasses, "c")});
    // A failing ASSERT leaves only this helper; the calling test goes on and has to fail by its
    // own checks.
    ASSERT_TRUE(CreateGroupTransaction(models_, Span(data), kTime).ok());
  }

  static model::testing::Env* env_;
  static GroupModels models_;
  static std::shared_ptr<LockProbe> probe_;
  static platform::mongo::Collection* coll_;
};
model::testing::Env* GroupHandlersTest::env_;
GroupModels GroupHandlersTest::models_;
std::shared_ptr<LockProbe> GroupHandlersTest::probe_;
platform::mongo::Collection* GroupHandlersTest::coll_;

TEST_F(GroupHandlersTest, CreationWritesGroupMembersAndCounters) {
  // Members as raw bytes and as their 44-character base58 text give the same rows.
  std::string asText = Text(102);
  // Confirms that the example really is a text of the length named above. The owner and the third
  // member are sent as raw bytes, so one creation covers both forms.
  ASSERT_EQ(asText.size(), 44u);
  std::string data =
      Creation(100, std::vector{Member(Raw(101), kOwner, "owner"), Member(asText, kAdmin, "admin"),
                                Member(Raw(103), kMasses, "")});
  ASSERT_TRUE(CreateGroupTransaction(models_, Span(data), kTime).ok());
  std::string g = Text(100);
  auto row = env_->db->QueryRow(
      "select name, head_url, introduction, config, user_cnt, max_user_cnt, version, status, "
      "c_time, u_time from `groups` where addr = ?",
      {g});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str(0), "name 100");
  EXPECT_EQ(row->Str(1), "img");
  EXPECT_EQ(row->Str(2), "hello");
  EXPECT_EQ(row->Int(3), 0);
  EXPECT_EQ(row->Int(4), 3);
  EXPECT_EQ(row->Int(5), 1000);
  EXPECT_EQ(row->Int(6), 1);
  EXPECT_EQ(row->Int(7), 0);
  // Both times come from the log entry, not from the clock at the moment of the import.
  EXPECT_EQ(row->Int(8), kTime);
  EXPECT_EQ(row->Int(9), kTime);
  EXPECT_EQ(Members(g), (std::set{Want(101, "owner", 0), Want(102, "admin", 1), Want(103, "", 2)}));
  EXPECT_EQ(MemberVer(g), 1);
  // The creation also makes the row that message ids are drawn from; it still stands at 0 because
  // no message was sent.
  EXPECT_EQ(Count("select msg_max_id from message_versions where msg_key = ?", {g}), 0);

  // The same creation again meets the group's row: the driver counts that as done.
  Error again = CreateGroupTransaction(models_, Span(data), kTime);
  // The import itself does not swallow the repeat: the store's error comes back to the caller with
  // its text intact.
  EXPECT_TRUE(platform::error::Contains(again, "Duplicate entry")) << again.Text();
}

TEST_F(GroupHandlersTest, CreationWithoutMembersOrGroupWritesNothing) {
  std::string absent = Creation(110, std::nullopt);
  std::string empty = Creation(111, std::vector<GroupMember>{});
  EXPECT_TRUE(CreateGroupTransaction(models_, Span(absent), kTime).ok());
  EXPECT_TRUE(CreateGroupTransaction(models_, Span(empty), kTime).ok());
  EXPECT_EQ(Groups(110) + Groups(111), 0);

  wuzoim::protos::GroupTransactions noInfo;
  // The list has a usable member, so only the missing group_info can make this payload fail.
  noInfo.GroupMemberList.emplace().List = {Member(Raw(113), kOwner)};
  std::string noInfoData = *noInfo.Marshal();
  EXPECT_FALSE(CreateGroupTransaction(models_, Span(noInfoData), kTime).ok());
  std::string truncated = Creation(112, std::vector{Member(Raw(113), kOwner)});
  // Dropping the last byte makes decoding fail, which happens before the import calls a store.
  truncated.pop_back();
  EXPECT_FALSE(CreateGroupTransaction(models_, Span(truncated), kTime).ok());
  EXPECT_EQ(Groups(112), 0);
  // Member 113 is listed in both failing payloads, so one count covers the two.
  EXPECT_EQ(Count("select count(*) from group_users where user_addr = ?", {Text(113)}), 0);
}

TEST_F(GroupHandlersTest, BadMemberAddressesAreLeftOut) {
  std::string notBase58 = Text(121);
  notBase58[3] = 'l';  // not in the alphabet
  // Of the three members only 122 has a usable address: one text has a character outside the
  // alphabet and the other is 91 characters long.
  std::string data =
      Creation(120, std::vector{Member(Raw(122), kOwner, "o"), Member(notBase58, kMasses, "bad"),
                                Member(std::string(91, '2'), kMasses, "long")});
  ASSERT_TRUE(CreateGroupTransaction(models_, Span(data), kTime).ok());
  EXPECT_EQ(Members(Text(120)), std::set{Want(122, "o", 0)});
  EXPECT_EQ(UserCnt(Text(120)), 1);

  // A list with no usable member fails the entry and writes nothing.
  std::string allBad = Creation(123, std::vector{Member(notBase58, kOwner)});
  Error err = CreateGroupTransaction(models_, Span(allBad), kTime);
  // MemberRecords returns the last address error when no row is left, and its text must reach the
  // caller.
  EXPECT_TRUE(platform::error::Contains(err, "not base58")) << err.Text();
  EXPECT_EQ(Groups(123), 0);
  // Joining follows the same rule as creation: with no usable member the change fails. The version
  // checked below is still the 1 that the creation set.
  std::string addBad = Change(Text(120), 0, std::vector{Member(notBase58, kMasses)});
  EXPECT_FALSE(ChangeGroupMembers(models_, Span(addBad)).ok());
  EXPECT_EQ(MemberVer(Text(120)), 1);
}

TEST_F(GroupHandlersTest, MessageBeforeCreationKeepsItsIdsAndTheGroupIsCreated) {
  std::string g = Text(130);
  std::string msg = GroupMessage(Raw(131), Raw(130), 1);
  // Group 130 has no row yet, but the message is accepted and takes id 1. The creation that
  // follows must cope with the counter this leaves behind.
  ASSERT_TRUE(SendGroupMsg(models_, Span(msg), kTime).ok());
  CreateGroup(130);
  EXPECT_EQ(Groups(130), 1);
  EXPECT_EQ(UserCnt(g), 3);
  EXPECT_EQ(Members(g).size(), 3u);
  EXPECT_EQ(MemberVer(g), 1);
  ASSERT_TRUE(SendGroupMsg(models_, Span(msg), kTime + 1).ok());
  auto docs = Docs(g);
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].MsgID, 1);
  // Id 2 shows that the creation kept the counter started by the first message; a reset would have
  // given 1 again.
  EXPECT_EQ(docs[1].MsgID, 2);
  EXPECT_EQ(Count("select msg_max_id from message_versions where msg_key = ?", {g}), 2);
}

TEST_F(GroupHandlersTest, UpdateSetsInformationAndSettings) {
  struct {
    // CreateGroup also uses the three numbers after the group's own, so the cases take 140 to 143
    // and 145 to 148 and share no address.
    int group;
    std::string id;  // the group id field: raw bytes or base58 text
  } cases[] = {{140, Raw(140)}, {145, Text(145)}};
  for (const auto& c : cases) {
    CreateGroup(c.group);
    wuzoim::protos::GroupMemberChange u;
    auto& info = u.GroupInfo.emplace();
    info.GroupId = c.id;
    info.NickName = "renamed";
    info.Img = "";  // an empty text is set too
    info.Announcement = "news";
    auto& conf = info.GroupConfig.emplace();
    // Four different values, so that two settings written to each other's columns would show. The
    // -3 also checks that a negative number is stored as it is.
    conf.IsRename = 1;
    conf.IsAstrict = 2;
    conf.IsAllChat = -3;
    conf.MbrChat = 4;
    std::string data = *u.Marshal();
    ASSERT_TRUE(UpdateGroup(models_, Span(data)).ok()) << c.group;
    auto row = env_->db->QueryRow(
        "select name, head_url, introduction, conf_modify_head_nickname, "
        "conf_group_membership_restriction, conf_full_site_no_speaking, conf_member_protection, "
        "version from `groups` where addr = ?",
        {Text(c.group)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Str(0), "renamed");
    EXPECT_EQ(row->Str(1), "");
    EXPECT_EQ(row->Str(2), "news");
    EXPECT_EQ(row->Int(3), 1);
    EXPECT_EQ(row->Int(4), 2);
    EXPECT_EQ(row->Int(5), -3);
    EXPECT_EQ(row->Int(6), 4);
    // The creation sets version 1, and the single update raises it to 2.
    EXPECT_EQ(row->Int(7), 2);
  }

  // Without group_info, without groupConfig or with a group id that is not base58: an error and
  // no change.
  wuzoim::protos::GroupMemberChange noInfo, noConfig, badId;
  // The id is valid and names an existing group, so the missing groupConfig is the only reason to
  // refuse this one.
  noConfig.GroupInfo.emplace().GroupId = Raw(140);
  noConfig.GroupInfo->NickName = "x";
  auto& bad = badId.GroupInfo.emplace();
  // The length matches a normal address text, but 0 is not in the base58 alphabet. The config is
  // added so that the id alone causes the error.
  bad.GroupId = std::string(44, '0');
  bad.GroupConfig.emplace();
  for (const auto* rec : {&noInfo, &noConfig, &badId}) {
    std::string data = *rec->Marshal();
    EXPECT_FALSE(UpdateGroup(models_, Span(data)).ok());
  }
  // Group 140 is the one `noConfig` names; 2 is the version its successful update left in the loop
  // above.
  EXPECT_EQ(Count("select version from `groups` where addr = ?", {Text(140)}), 2);
}

TEST_F(GroupHandlersTest, MemberChangeTypes) {
  std::string g = Text(150);
  CreateGroup(150);  // owner 151, members 152 and 153
  // Sends one change to group 150. It always sets the list, even when empty, so the absent list is
  // built separately further down.
  auto change = [&](int32_t type, std::vector<GroupMember> list) {
    std::string data = Change(g, type, std::move(list));
    return ChangeGroupMembers(models_, Span(data));
  };
  // Joining, by all three types; 152 is listed again and stays one member.
  ASSERT_TRUE(change(0, {Member(Raw(154), kMasses, "d"), Member(Raw(152), kMasses, "b")}).ok());
  ASSERT_TRUE(change(16, {Member(Text(155), kMasses, "e")}).ok());
  ASSERT_TRUE(change(19, {Member(Raw(156), kMasses, "f")}).ok());
  // Three members from the creation plus 154, 155 and 156 make 6; counting 152 a second time would
  // make 7.
  EXPECT_EQ(UserCnt(g), 6);
  // Leaving: exactly the two listed members go.
  ASSERT_TRUE(change(1, {Member(Raw(152), kMasses), Member(Text(154), kMasses)}).ok());
  ASSERT_TRUE(change(8, {Member(Raw(155), kMasses)}).ok());
  // 152, 154 and 155 are gone, which leaves the owner 151 with 153 and 156.
  EXPECT_EQ(UserCnt(g), 3);
  // Role changes take the status, nickname changes the nickname.
  ASSERT_TRUE(change(2, {Member(Raw(153), kAdmin, "ignored")}).ok());
  // 156 becomes admin and the next change takes it back, so it must end with role 2.
  ASSERT_TRUE(change(3, {Member(Raw(156), kAdmin)}).ok());
  ASSERT_TRUE(change(4, {Member(Raw(156), kMasses)}).ok());
  // Both nickname changes carry a role other than the stored one. It must be ignored: 153 stays
  // admin although kMasses is sent, and 156 stays at 2 although kAdmin is sent.
  ASSERT_TRUE(change(7, {Member(Raw(153), kMasses, "cc")}).ok());
  ASSERT_TRUE(change(30, {Member(Raw(156), kAdmin, "ff")}).ok());
  EXPECT_EQ(Members(g), (std::set{Want(151, "o", 0), Want(153, "cc", 1), Want(156, "ff", 2)}));
  // Taken after the last real change, so that the calls below can be shown to leave the version
  // alone.
  int64_t ver = MemberVer(g);

  // Other types, and lists that are absent or empty, write nothing.
  EXPECT_TRUE(change(5, {Member(Raw(157), kMasses, "g")}).ok());
  // These types cover each kind of change: joining, leaving, role and nickname.
  for (int32_t type : {0, 1, 2, 7, 30}) {
    std::string absent = Change(g, type, std::nullopt);
    EXPECT_TRUE(ChangeGroupMembers(models_, Span(absent)).ok());
    EXPECT_TRUE(change(type, {}).ok());
  }
  EXPECT_EQ(MemberVer(g), ver);
  EXPECT_EQ(UserCnt(g), 3);

  // Every nickname change is tried; a failing middle one does not fail the entry, a failing
  // last one does.
  EXPECT_TRUE(change(7, {Member(Raw(151), kOwner, "o2"), Member(Raw(152), kMasses, "gone"),
                         Member(Raw(156), kAdmin, "f2")})
                  .ok());
  // 152 left the group earlier, so its rename fails, while the members listed before and after it
  // still get their new names.
  EXPECT_EQ(Members(g), (std::set{Want(151, "o2", 0), Want(153, "cc", 1), Want(156, "f2", 2)}));
  // The same failing member now comes last, so its error becomes the result of the whole entry.
  EXPECT_FALSE(change(7, {Member(Raw(151), kOwner, "o3"), Member(Raw(152), kMasses, "gone")}).ok());
  // The owner cannot be removed.
  EXPECT_FALSE(change(1, {Member(Raw(151), kOwner)}).ok());
  // A group that was never created.
  std::string unknown = Change(Text(159), 0, std::vector{Member(Raw(151), kMasses)});
  // Member 151 has a valid address, so the error can only concern group 159, which has no row.
  EXPECT_TRUE(
      platform::error::Contains(ChangeGroupMembers(models_, Span(unknown)), "group not found"));
}

TEST_F(GroupHandlersTest, DissolveRemovesMembersAndMessages) {
  std::string g = Text(160);
  CreateGroup(160);
  std::string msg = GroupMessage(Raw(161), Raw(160), 1);
  ASSERT_TRUE(SendGroupMsg(models_, Span(msg), kTime).ok());
  // Makes sure there is a message to delete; otherwise the empty result after dissolving would
  // prove nothing.
  ASSERT_EQ(Docs(g).size(), 1u);
  std::string data = Change(g, 0, std::nullopt);
  ASSERT_TRUE(DissolveGroup(models_, Span(data)).ok());
  // The group's row stays and is marked with status -1, while its member rows and messages are
  // really deleted.
  EXPECT_EQ(Count("select status from `groups` where addr = ?", {g}), -1);
  EXPECT_EQ(Count("select count(*) from group_users where group_addr = ?", {g}), 0);
  EXPECT_TRUE(Docs(g).empty());
  std::string bad = "\x0a\x05";
  EXPECT_FALSE(DissolveGroup(models_, Span(bad)).ok());
}

TEST_F(GroupHandlersTest, MessageDocumentAndRequest) {
  std::string g = Text(170);
  std::string at1 = Text(172), at2 = Text(173);
  std::string first = GroupMessage(Raw(171), Raw(170), 300, std::vector{at1, at2});
  std::string second = GroupMessage(Raw(171), Raw(170), 3);
  ASSERT_TRUE(SendGroupMsg(models_, Span(first), kTime).ok());
  // kTime + 876 is 1700000000999, still in the same second as kTime, so only times kept to the
  // millisecond tell the two documents apart.
  ASSERT_TRUE(SendGroupMsg(models_, Span(second), kTime + 876).ok());
  auto docs = Docs(g);
  ASSERT_EQ(docs.size(), 2u);
  const mongo::GroupMsg& d = docs[0];
  EXPECT_EQ(d.MsgID, 1);
  EXPECT_EQ(d.FromAddr, Text(171));
  EXPECT_EQ(d.MsgType, 44);  // 300 cut to its low byte
  // The mentioned addresses are joined with a comma, in the order they were sent.
  EXPECT_EQ(d.AtList, at1 + "," + at2);
  EXPECT_EQ(d.IsOld, 1);
  EXPECT_EQ(d.State, 0);
  EXPECT_EQ(d.CreateAt->time_since_epoch().count(), kTime);
  EXPECT_EQ(d.UpdateAt->time_since_epoch().count(), kTime);
  improto::GroupChatReq req;
  // Content holds a serialized GroupChatReq, not the bare text, so it has to be decoded before the
  // text can be compared.
  ASSERT_TRUE(improto::Unmarshal(d.Content, &req).ok());
  EXPECT_EQ(req.groupaddr(), g);
  // A getter returns a default for an unset field, so presence is checked apart from the value.
  EXPECT_TRUE(req.has_messagetype());
  EXPECT_EQ(req.messagetype(), improto::MESSAGE_TYPE_GROUP);
  EXPECT_EQ(req.content(), "group hello");
  // Mentions and sender are kept on the document alone; inside the request both fields read as
  // empty.
  EXPECT_EQ(req.atlist(), "");
  EXPECT_EQ(req.senderaddr(), "");

  EXPECT_EQ(docs[1].MsgID, 2);
  // The second message was built without Ext, which gives an empty list text and not an error.
  EXPECT_EQ(docs[1].AtList, "");
  EXPECT_EQ(docs[1].MsgType, 3);
  EXPECT_EQ(docs[1].CreateAt->time_since_epoch().count(), kTime + 876);

  std::string bad = "\x0a\x05\x01";
  EXPECT_FALSE(SendGroupMsg(models_, Span(bad), kTime).ok());
}

TEST_F(GroupHandlersTest, OnlyTheFirstMessageOfAGroupTakesUserLock) {
  std::string msg = GroupMessage(Raw(181), Raw(180), 1);
  probe_->lockHeld.clear();
  ASSERT_TRUE(SendGroupMsg(models_, Span(msg), kTime).ok());
  ASSERT_TRUE(SendGroupMsg(models_, Span(msg), kTime).ok());
  // The first insert ran with the lock held and the second without it, so later messages of a
  // group need not wait for the profile imports.
  EXPECT_EQ(probe_->lockHeld, (std::vector<bool>{true, false}));
}

TEST_F(GroupHandlersTest, RegisteredHandlersUseTheModelSet) {
  // Must come before FindHandler, which looks up what is registered here.
  RegisterHandlers();
  const Handler* create = FindHandler(MSGID_imnew_create_group_transaction3);
  const Handler* send = FindHandler(MSGID_IMNEW_send_group_msg_v3);
  ASSERT_TRUE(create && send);
  std::string creation = Creation(190, std::vector{Member(Raw(191), kOwner)});
  std::string msg = GroupMessage(Raw(191), Raw(190), 1);
  // Needs a process with no group stores installed, which is why both tests that install stores
  // take them away again at the end.
  Error unset = (*create)(1, Span(creation), kTime);
  EXPECT_TRUE(platform::error::Contains(unset, "group stores are not set up")) << unset.Text();

  SetGroupModels(models_);
  // The refused call above wrote nothing; had it stored the group, the same creation would now end
  // in a duplicate error.
  EXPECT_TRUE((*create)(1, Span(creation), kTime).ok());
  EXPECT_TRUE((*send)(1, Span(msg), kTime).ok());
  wuzoim::protos::GroupMemberChange update;
  update.GroupInfo.emplace().GroupId = Raw(190);
  update.GroupInfo->NickName = "renamed";
  // An empty config is enough, but it must be present because UpdateGroup refuses a payload
  // without one.
  update.GroupInfo->GroupConfig.emplace();
  std::string updateData = *update.Marshal();
  // The time can be 0 because this handler and the two called after it ignore it.
  EXPECT_TRUE((*FindHandler(MSGID_imnew_update_group_info3))(1, Span(updateData), 0).ok());
  EXPECT_EQ(Count("select count(*) from `groups` where name = 'renamed' and addr = ?", {Text(190)}),
            1);
  std::string rename = Change(Text(190), 7, std::vector{Member(Raw(191), kOwner, "n")});
  EXPECT_TRUE((*FindHandler(MSGID_imnew_change_group_member_v3))(1, Span(rename), 0).ok());
  std::string dissolve = Change(Text(190), 0, std::nullopt);
  EXPECT_TRUE((*FindHandler(MSGID_imnew_dissolve_group_v3))(1, Span(dissolve), 0).ok());
  // Removed before the last checks, which still work because Members and Docs read through the
  // fixture's own connections.
  SetGroupModels({});
  EXPECT_EQ(Members(Text(190)).size(), 0u);
  EXPECT_TRUE(Docs(Text(190)).empty());
}

// A replay thread keeps its copy of the stores between entries; an installation made after its
// first call, and a removal after that, must still reach it.
TEST_F(GroupHandlersTest, AThreadSeesStoresInstalledAfterItsFirstCall) {
  RegisterHandlers();
  const Handler* send = FindHandler(MSGID_IMNEW_send_group_msg_v3);
  ASSERT_TRUE(send);
  std::string creation = Creation(195, std::vector{Member(Raw(196), kOwner)});
  // Called directly with the fixture's stores, so the group exists whether or not stores are
  // installed for the handlers.
  ASSERT_TRUE(CreateGroupTransaction(models_, Span(creation), kTime).ok());
  std::string msg = GroupMessage(Raw(196), Raw(195), 1);
  SetGroupModels({});

  std::mutex mu;
  std::condition_variable cv;
  // The replay thread sets 1 and 3 after its calls; the test thread sets 2 once the stores are
  // installed and 4 once they are removed.
  int step = 0;  // 1: the thread made its first call; 2: stores installed; 3: removed again
  auto waitFor = [&](int s) {
    std::unique_lock lock(mu);
    // The step only grows, so waiting for one that has already passed returns at once and no
    // wake-up can be missed.
    cv.wait(lock, [&] { return step >= s; });
  };
  auto advance = [&](int s) {
    {
      // The inner block releases the mutex before the notification, so the woken thread does not
      // run straight into a held lock.
      std::lock_guard lock(mu);
      step = s;
    }
    cv.notify_all();
  };
  // Filled by the replay thread alone and read only after the join, so it needs no lock.
  std::vector<Error> got;
  std::jthread replay([&] {
    // This first call must happen while no stores are installed, so that the thread already has
    // its copy when the installation comes.
    got.push_back((*send)(1, Span(msg), kTime));
    advance(1);
    waitFor(2);
    got.push_back((*send)(1, Span(msg), kTime));
    // The second send after the installation finds nothing changed since the one before and must
    // still work.
    got.push_back((*send)(1, Span(msg), kTime));
    advance(3);
    waitFor(4);
    got.push_back((*send)(1, Span(msg), kTime));
  });
  waitFor(1);
  // The replay thread is waiting for step 2 here, so the installation cannot overlap one of its
  // calls.
  SetGroupModels(models_);
  advance(2);
  waitFor(3);
  SetGroupModels({});
  advance(4);
  // The explicit join is needed although a jthread joins when destroyed: `got` is read before that
  // point.
  replay.join();

  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(platform::error::Contains(got[0], "group stores are not set up")) << got[0].Text();
  EXPECT_TRUE(got[1].ok()) << got[1].Text();
  EXPECT_TRUE(got[2].ok()) << got[2].Text();
  EXPECT_TRUE(platform::error::Contains(got[3], "group stores are not set up")) << got[3].Text();
  // Four sends, of which the first and last were refused, leave exactly two documents.
  EXPECT_EQ(Docs(Text(195)).size(), 2u);
}

}  // namespace
}  // namespace morvela::synclog
