/*
 * Runs the group and member operations against a real database, which the tests also query
 * directly to check counters and rows. One environment and one set of models serve the whole
 * suite, so the tests share tables and keep apart by using their own group addresses. Most tests
 * create a group at time 777, change it through the models, and compare the user count and member
 * version before and after. Others provoke failures and check that nothing was written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

#include "morvela/model/testing.h"

namespace morvela::model {
namespace {

using platform::error::Contains;

class GroupOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built once for the suite, since the models below all use its database and cache. The
    // dereferences assume that building a model succeeds.
    env_ = new testing::Env(testing::FreshEnv("mv_groupops", 7));
    groups_ = *NewGroupsModel(env_->db, env_->cache);
    members_ = *NewGroupUsersModel(env_->db, env_->cache);
    versions_ = *NewMessageVersionsModel(env_->db, env_->cache);
  }
  static void TearDownTestSuite() {
    // The models are released before the environment whose database and cache they were given.
    groups_.reset();
    members_.reset();
    versions_.reset();
    delete env_;
  }
  // Role 2 stands for an ordinary member in these tests; role 0 is what RemoveMembers protects as
  // the owner.
  static GroupUsers Member(const std::string& user, int64_t role = 2) {
    GroupUsers m;
    m.UserAddr = user;
    m.Nickname = "n-" + user;
    m.Role = role;
    return m;
  }
  // Creates group addr with an owner "o" and the given other members at time 777.
  static void Create(const std::string& addr, std::vector<std::string> others) {
    Groups g;
    g.Addr = addr;
    g.Name = "g";
    g.MaxUserCnt = 1000;
    // A fixed small time that the current clock cannot produce, so a test can tell a stored
    // creation time from one taken while it runs.
    g.CTime = g.UTime = 777;
    std::vector<GroupUsers> ms{Member("o", 0)};
    for (const auto& u : others) ms.push_back(Member(u));
    // In a helper, ASSERT leaves only the helper. The test is marked as failed but goes on after
    // the call.
    ASSERT_FALSE(groups_->CreateGroupWithMembers(g, ms));
  }
  // Reads the first column of a single row. The -1 for a failed query could pass for a real value,
  // such as the status of a dissolved group, but the expectation above it has failed the test by
  // then.
  static int64_t Int(const std::string& query, const sql::Args& args) {
    auto row = env_->db->QueryRow(query, args);
    EXPECT_TRUE(row) << query;
    return row ? row->Int(0) : -1;
  }
  static int64_t UserCnt(const std::string& g) {
    return Int("select user_cnt from `groups` where addr = ?", {g});
  }
  static int64_t MemberVer(const std::string& g) {
    return Int("select member_ver from group_versions where group_addr = ?", {g});
  }
  static testing::Env* env_;
  static std::shared_ptr<GroupsModel> groups_;
  static std::shared_ptr<GroupUsersModel> members_;
  static std::shared_ptr<MessageVersionsModel> versions_;
};
testing::Env* GroupOps::env_ = nullptr;
std::shared_ptr<GroupsModel> GroupOps::groups_;
std::shared_ptr<GroupUsersModel> GroupOps::members_;
std::shared_ptr<MessageVersionsModel> GroupOps::versions_;

TEST_F(GroupOps, ValidationComesFirst) {
  std::vector<GroupUsers> none;
  // The calls run while the array is being filled. No test creates a group named "g", so an
  // operation that looked into the database before checking its arguments would return a not found
  // error in place of the expected text.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {groups_->UpdateGroupInfo("", {{"name", "x"}}), "groupAddr cannot be empty"},
      {groups_->UpdateGroupInfo("g", {}), "updates cannot be empty"},
      {groups_->UpdateGroupInfo("g", {{"user_cnt", int64_t{1}}}),
       "field 'user_cnt' is not allowed to update"},
      {members_->AddMembers("g", none), "members cannot be empty"},
      {members_->RemoveMembers("g", {}), "userAddrs cannot be empty RemoveMembers"},
      {members_->UpdateMember("", "u", {{"role", int64_t{1}}}), "groupAddr cannot be empty"},
      {members_->UpdateMember("g", "", {{"role", int64_t{1}}}), "userAddr cannot be empty"},
      {members_->UpdateMember("g", "u", {{"in_group", int64_t{1}}}),
       "field 'in_group' is not allowed to update"},
      {members_->FindMembersByMinVersion("", 0).error(), "groupAddr cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST_F(GroupOps, CreationWritesGroupMembersAndCounters) {
  Groups g;
  g.Addr = "g-create";
  // A wrong version on purpose: creation has to replace it with 1.
  g.Version = 9;
  g.CTime = g.UTime = 777;
  std::vector<GroupUsers> ms{Member("o", 0), Member("a"), Member("b"), Member("a")};
  ASSERT_FALSE(groups_->CreateGroupWithMembers(g, ms));
  EXPECT_EQ(g.UserCnt, 3);  // "a" was listed twice and is entered once
  EXPECT_EQ(g.Version, 1);
  EXPECT_GT(g.Id, 0);
  // The caller's vector is shortened as well, not just the rows written.
  ASSERT_EQ(ms.size(), 3u);
  auto rows = members_->FindMembersByMinVersion("g-create", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& m : *rows) {
    EXPECT_EQ(m.InGroup, 1);
    EXPECT_EQ(m.Version, 1);
    // The members were given no time of their own, so 777 shows that it was copied from the group.
    EXPECT_EQ(m.CTime, 777);
    EXPECT_EQ(m.UTime, 777);
  }
  auto gv = env_->db->QueryRow(
      "select join_ver, member_ver, c_time, u_time from group_versions where group_addr = ?",
      {"g-create"});
  EXPECT_EQ(gv->Int(0), 0);
  EXPECT_EQ(gv->Int(1), 1);
  EXPECT_EQ(gv->Int(2), 777);
  auto mv = env_->db->QueryRow(
      "select msg_max_id, msg_min_id, op_ver, c_time, u_time from message_versions where "
      "msg_key = ?",
      {"g-create"});
  EXPECT_EQ(mv->Int(0), 0);
  EXPECT_EQ(mv->Int(4), 777);

  // Same address, different member. Creation tolerates duplicate keys on the counter rows, and "x"
  // is new to the group, so the error has to come from inserting the group itself.
  Groups again = g;
  std::vector<GroupUsers> one{Member("x")};
  Error dup = groups_->CreateGroupWithMembers(again, one);
  EXPECT_TRUE(Contains(dup, "Duplicate entry")) << dup.Text();
}

TEST_F(GroupOps, CreationKeepsCountersMadeBefore) {
  // A message of the group was imported before the group: its counter row stays, with its ids.
  ASSERT_FALSE(versions_->UpdateOrInsert("g-early", [](int64_t) { return Error(); }));
  // 5 differs from the 1 that creation would write, so the check below shows which of the two rows
  // survived.
  ASSERT_TRUE(env_->db->Exec("insert into group_versions (group_addr, member_ver) values (?, ?)",
                             {"g-early", int64_t{5}}));
  Create("g-early", {"a"});
  EXPECT_EQ(Int("select msg_max_id from message_versions where msg_key = ?", {"g-early"}), 1);
  EXPECT_EQ(MemberVer("g-early"), 5);
  EXPECT_EQ(UserCnt("g-early"), 2);
  int64_t next = 0;
  ASSERT_FALSE(versions_->UpdateOrInsert("g-early", [&](int64_t id) {
    next = id;
    return Error();
  }));
  // Numbering goes on after the id used before the group existed: 1 was taken, so the callback is
  // handed 2.
  EXPECT_EQ(next, 2);
}

TEST_F(GroupOps, AddMembersCountsOnlyUsersNewToTheGroup) {
  Create("g-add", {"stay", "left"});
  ASSERT_FALSE(members_->RemoveMembers("g-add", {"left"}));
  // Creation counted o, stay and left, which makes 3; the removal brings it to 2.
  EXPECT_EQ(UserCnt("g-add"), 2);
  int64_t ver = MemberVer("g-add");
  // One user of each kind: never seen, gone before, and still in the group.
  std::vector<GroupUsers> add{Member("new"), Member("left"), Member("stay")};
  ASSERT_FALSE(members_->AddMembers("g-add", add));
  EXPECT_EQ(UserCnt("g-add"), 4);  // one new and one returning member; "stay" was in already
  // Three users were handled in one call, yet the version moves by one, since it counts changes
  // and not members.
  EXPECT_EQ(MemberVer("g-add"), ver + 1);
  for (const char* u : {"new", "left"}) {
    auto m = members_->FindOneByGroupAddrUserAddr("g-add", u);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->InGroup, 1);
    EXPECT_EQ(m->Version, ver + 1);
  }
  std::vector<GroupUsers> nowhere{Member("x")};
  Error err = members_->AddMembers("g-none", nowhere);
  // The message shows how Wrap joins its text and the cause with a colon.
  EXPECT_EQ(err.Text(), "group not found id: g-none AddMembers: " + ErrNotFound.Text());
}

TEST_F(GroupOps, RemoveMembersGuardsTheOwner) {
  Create("g-rm", {"a", "b"});
  int64_t ver = MemberVer("g-rm");
  // "a" could be removed alone, but listing the owner as well refuses the call, so the count stays
  // 3 and the version does not move.
  EXPECT_EQ(members_->RemoveMembers("g-rm", {"a", "o"}).Text(), "cannot remove group owner");
  EXPECT_EQ(UserCnt("g-rm"), 3);
  EXPECT_EQ(MemberVer("g-rm"), ver);
  // Nobody leaves here, so the count holds, but the call succeeds and still advances the version.
  ASSERT_FALSE(members_->RemoveMembers("g-rm", {"stranger"}));
  EXPECT_EQ(UserCnt("g-rm"), 3);
  EXPECT_EQ(MemberVer("g-rm"), ver + 1);
  ASSERT_FALSE(members_->RemoveMembers("g-rm", {"a", "b"}));
  EXPECT_EQ(UserCnt("g-rm"), 1);
}

TEST_F(GroupOps, RemoveMembersStopsWhenTheOwnerCheckFails) {
  Create("g-rmchk", {"a"});
  int64_t ver = MemberVer("g-rmchk");
  // Of all the removal's statements only the owner check reads `role`, so without that column
  // only the check fails.
  ASSERT_TRUE(env_->db->Exec("alter table group_users rename column `role` to `role_away`"));
  // Renames the column back when the test ends, also when an ASSERT leaves it early; the later
  // tests need `role`. It is declared after the rename has been asserted, so it never tries to
  // undo a rename that failed.
  struct Restore {
    ~Restore() {
      EXPECT_TRUE(env_->db->Exec("alter table group_users rename column `role_away` to `role`"));
    }
  } restore;

  Error err = members_->RemoveMembers("g-rmchk", {"o", "a"});
  EXPECT_TRUE(Contains(err, "failed to check group owner")) << err.Text();
  EXPECT_TRUE(Contains(err, "Unknown column 'role'")) << err.Text();
  EXPECT_EQ(UserCnt("g-rmchk"), 2);
  EXPECT_EQ(MemberVer("g-rmchk"), ver);
  // Counts the rows directly with a query that does not touch `role`, because the column is still
  // renamed at this point. Owner and "a" must both remain.
  EXPECT_EQ(
      Int("select count(*) from group_users where group_addr = ? and in_group = 1", {"g-rmchk"}),
      2);
}

TEST_F(GroupOps, UpdateMemberAndGroupInfo) {
  Create("g-upd", {"a"});
  int64_t ver = MemberVer("g-upd");
  ASSERT_FALSE(members_->UpdateMember("g-upd", "a", {{"role", int64_t{1}}}));
  auto m = members_->FindMembersByMinVersion("g-upd", 0);
  // Members come back ordered by version, and both have version 1 here, so the row is looked up by
  // address and not by position.
  auto a = std::find_if(m->begin(), m->end(), [](auto& r) { return r.UserAddr == "a"; });
  EXPECT_EQ(a->Role, 1);
  // UpdateMember sets no version on the row, so it keeps the 1 from creation while the group's
  // counter moves on.
  EXPECT_EQ(a->Version, 1);
  EXPECT_GT(a->UTime, 777);
  EXPECT_EQ(MemberVer("g-upd"), ver + 1);
  // After this the row still exists with `in_group` 0, which UpdateMember must treat as not found.
  ASSERT_FALSE(members_->RemoveMembers("g-upd", {"a"}));
  Error gone = members_->UpdateMember("g-upd", "a", {{"role", int64_t{2}}});
  EXPECT_EQ(gone.Text(), "member not found or not in group: " + ErrNotFound.Text());

  // An empty string is a valid new value and must not be taken for a missing one. Two fields in
  // one call raise the version once, from 1 to 2.
  ASSERT_FALSE(groups_->UpdateGroupInfo("g-upd", {{"name", "renamed"}, {"introduction", ""}}));
  EXPECT_EQ(Int("select version from `groups` where addr = ?", {"g-upd"}), 2);
  EXPECT_EQ(groups_->UpdateGroupInfo("g-none", {{"name", "x"}}).Text(),
            "group not found: " + ErrNotFound.Text());
}

TEST_F(GroupOps, DissolveDeletesMembersAndDocuments) {
  Create("g-dis", {"a"});
  std::string deleted;
  ASSERT_FALSE(groups_->DissolveGroup("g-dis", [&](const std::string& key) {
    deleted = key;
    return Error();
  }));
  EXPECT_EQ(deleted, "g-dis");
  EXPECT_EQ(Int("select status from `groups` where addr = ?", {"g-dis"}), -1);
  EXPECT_EQ(Int("select count(*) from group_users where group_addr = ?", {"g-dis"}), 0);
  // Now without member rows it cannot be dissolved again, and its status is untouched.
  ASSERT_TRUE(env_->db->Exec("update `groups` set status = 0 where addr = ?", {"g-dis"}));
  // The empty function is not reached, as the call already fails on the member count.
  EXPECT_EQ(groups_->DissolveGroup("g-dis", {}).Text(), "group not found");
  EXPECT_EQ(Int("select status from `groups` where addr = ?", {"g-dis"}), 0);

  Create("g-dis2", {"a"});
  Error mongo = Error::New("mongo down");
  // The callback's error comes back unchanged, with no text added, and the two member rows deleted
  // before it are there again.
  EXPECT_EQ(groups_->DissolveGroup("g-dis2", [&](const std::string&) { return mongo; }), mongo);
  EXPECT_EQ(Int("select count(*) from group_users where group_addr = ?", {"g-dis2"}), 2);
}

TEST_F(GroupOps, FindMembersByIdPagesInIdOrder) {
  Create("g-page", {"a", "b"});
  // Ids run across groups, so this page also holds members left by other tests. The limit is large
  // enough to fetch them all in one go.
  auto page = members_->FindMembersById(0, 1000000);
  ASSERT_TRUE(page);
  int64_t last = 0;
  for (const auto& m : *page) {
    EXPECT_GT(m.Id, last);
    EXPECT_EQ(m.InGroup, 1);
    last = m.Id;
  }
  auto first = members_->FindMembersById(0, 2);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2u);
  // Continues after the second row, so it must return the third row of the full page. That row
  // exists even when this test runs alone, because the group has three members.
  auto next = members_->FindMembersById((*first)[1].Id, 1);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].Id, (*page)[2].Id);
}

TEST_F(GroupOps, ConcurrentMemberChangesNeverShareAVersion) {
  Create("g-busy", {});
  int64_t before = MemberVer("g-busy");
  constexpr int kThreads = 8;
  // Holds the threads until all eight are ready, so that their changes really overlap.
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread adds a different user, so each success leaves one row whose version tells
        // which change wrote it.
        std::vector<GroupUsers> one{Member("joiner-" + std::to_string(t))};
        start.arrive_and_wait();
        Error err;
        // A deadlock makes the database cancel one of the transactions. The canceled change left
        // nothing behind, so it can simply be tried again, up to 10 times; AddMembers sets the
        // version afresh on each attempt.
        for (int attempt = 0; attempt < 10; ++attempt) {  // as the replay retries a deadlock
          if (!(err = members_->AddMembers("g-busy", one))) break;
        }
        if (err) failures.fetch_add(1);
      });
    }
  }
  // The jthreads join when the block above closes, so the results are final here.
  EXPECT_EQ(failures.load(), 0);
  // The owner's row has version 1, which equals before, so the strict comparison leaves just the
  // joiners.
  auto rows = members_->FindMembersByMinVersion("g-busy", before);
  ASSERT_TRUE(rows);
  std::set<int64_t> versions;
  for (const GroupUsers& m : *rows) versions.insert(m.Version);
  // The set drops repeats: eight different versions mean that no two changes shared one. The
  // counter has to go from 1 to 9.
  EXPECT_EQ(versions.size(), static_cast<size_t>(kThreads)) << "two changes got one version";
  EXPECT_EQ(MemberVer("g-busy"), before + kThreads);
}

}  // namespace
}  // namespace morvela::model
