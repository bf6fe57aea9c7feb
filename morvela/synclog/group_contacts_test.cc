/*
 * Tests the contact sync against real models on a fresh database. A wrapper around the member
 * model records page sizes, and a ring buffer sink captures the log, from which additions and
 * failures are counted. One test covers paging, existing contacts and a member whose contact
 * cannot be added, and then repeats the run; the other makes each contact lookup fail.
 */
#include "morvela/synclog/group_contacts.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "morvela/model/testing.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;
using platform::error::Result;

// Passes everything to the real model and records the pages asked for.
class RecordingMembers final : public model::GroupUsersModel {
 public:
  explicit RecordingMembers(std::shared_ptr<model::GroupUsersModel> real) : real_(real) {}
  std::vector<size_t> pages;

  // Only pages that were read are recorded, the final empty one included; a failed read leaves no
  // entry.
  Result<std::vector<model::GroupUsers>> FindMembersById(int64_t minId, int64_t count) override {
    auto r = real_->FindMembersById(minId, count);
    if (r) pages.push_back(r->size());
    return r;
  }
  Error AddMembers(const std::string& g, std::vector<model::GroupUsers>& m) override {
    return real_->AddMembers(g, m);
  }
  Result<std::vector<model::GroupUsers>> FindMembersByMinVersion(const std::string& g,
                                                                 int64_t v) override {
    return real_->FindMembersByMinVersion(g, v);
  }
  Result<model::GroupUsers> FindOneByGroupAddrUserAddr(const std::string& g,
                                                       const std::string& u) override {
    return real_->FindOneByGroupAddrUserAddr(g, u);
  }
  Error RemoveMembers(const std::string& g, const std::vector<std::string>& u) override {
    return real_->RemoveMembers(g, u);
  }
  Error Trans(const model::TxFn& fn) override { return real_->Trans(fn); }
  Error UpdateMember(const std::string& g, const std::string& u,
                     const model::Updates& up) override {
    return real_->UpdateMember(g, u, up);
  }
  Error Delete(int64_t id) override { return real_->Delete(id); }
  Result<model::GroupUsers> FindOne(int64_t id) override { return real_->FindOne(id); }
  Error Insert(const model::GroupUsers& d, platform::sql::ExecResult* r) override {
    return real_->Insert(d, r);
  }
  Error Update(const model::GroupUsers& d) override { return real_->Update(d); }

 private:
  std::shared_ptr<model::GroupUsersModel> real_;
};

TEST(SyncGroupContacts, PagesThroughMembersAndAddsMissingContacts) {
  auto env = model::testing::FreshEnv("mv_groupsync", 8);
  auto users = *model::NewUsersModel(env.db, env.cache);
  auto groups = *model::NewGroupsModel(env.db, env.cache);
  auto contacts = *model::NewContactsModel(env.db, env.cache);
  RecordingMembers members(*model::NewGroupUsersModel(env.db, env.cache));

  // 250 memberships: "u<i>" in group "g<i % 3>"; "ghost" never became a user.
  std::vector<std::vector<model::GroupUsers>> lists(3);
  // Users u0 to u248 are dealt out by i % 3, which gives 83 to each group; ghost then makes 84 in
  // g0. The first three land in different groups, so each group has one member with role 0.
  for (int i = 0; i < 249; ++i) {
    model::Users u;
    u.Addr = "u" + std::to_string(i);
    ASSERT_FALSE(users->CreateUser(u));
    model::GroupUsers m;
    m.UserAddr = u.Addr;
    m.Nickname = "nick" + std::to_string(i);
    m.Role = i < 3 ? 0 : 2;
    lists[i % 3].push_back(m);
  }
  model::GroupUsers ghost;
  ghost.UserAddr = "ghost";
  lists[0].push_back(ghost);
  for (int g = 0; g < 3; ++g) {
    model::Groups grp;
    grp.Addr = "g" + std::to_string(g);
    ASSERT_FALSE(groups->CreateGroupWithMembers(grp, lists[g]));
  }
  // Set directly in the table, so that the test can see the flag carried over to the new contact.
  // u4 is in g1, as 4 % 3 = 1.
  ASSERT_TRUE(env.db->Exec("update group_users set disturb = 1 where user_addr = ?", {"u4"}));
  // u0 already has its group as a contact, even one marked removed.
  model::Contacts existing;
  existing.UserAddr = "u0";
  existing.ContactAddr = "g0";
  // The lookup still finds a row in this state, so the sync must count it as present and neither
  // add another nor change it.
  existing.State = -1;
  ASSERT_FALSE(contacts->AddContact(existing));

  // The sync logs through spdlog's default logger, so replacing that logger captures its lines.
  // The first run writes 249, well within the 1000 the sink keeps.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  auto logger = std::make_shared<spdlog::logger>("test", sink);
  spdlog::set_default_logger(logger);
  SyncGroupContacts(members, *contacts);

  // The 249 users and ghost make 250 rows: two full pages, one of 50, and the empty page that ends
  // the walk.
  EXPECT_EQ(members.pages, (std::vector<size_t>{100, 100, 50, 0}));
  auto lines = sink->last_formatted();
  int added = 0, gaveUp = 0;
  for (const auto& l : lines) {
    // The give-up line has "give up" before "userAddr", so this text does not match it and the two
    // counts stay apart.
    if (l.find("addr group contact userAddr: ") != std::string::npos) ++added;
    if (l.find("addr group contact give up userAddr: ghost-g0") != std::string::npos &&
        l.find("failed to get contact version") != std::string::npos) {
      ++gaveUp;
    }
  }
  // All 249 real users except u0, which had its contact already.
  EXPECT_EQ(added, 248);
  // Ghost's add is tried ten times, but only the last failure is logged.
  EXPECT_EQ(gaveUp, 1);

  auto u4 = contacts->FindOneByUserAddrContactAddr("u4", "g1");
  ASSERT_TRUE(u4);
  EXPECT_EQ(u4->RoleType, 1);
  EXPECT_EQ(u4->Remark, "nick4");
  EXPECT_EQ(u4->Disturb, 1);
  EXPECT_EQ(u4->Version, 1);
  // Still -1, so the sync left the existing contact as it was.
  EXPECT_EQ(contacts->FindOneByUserAddrContactAddr("u0", "g0")->State, -1);

  // A second run finds nothing missing but the ghost.
  sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test2", sink));
  SyncGroupContacts(members, *contacts);
  // Members whose contact is present log nothing, which leaves ghost's single give-up line.
  EXPECT_EQ(sink->last_formatted().size(), 1u);
}

TEST(SyncGroupContacts, FailedLookupIsLoggedWithItsErrorAndAddsNothing) {
  auto env = model::testing::FreshEnv("mv_groupsync_err", 8);
  auto users = *model::NewUsersModel(env.db, env.cache);
  auto groups = *model::NewGroupsModel(env.db, env.cache);
  auto members = *model::NewGroupUsersModel(env.db, env.cache);
  auto contacts = *model::NewContactsModel(env.db, env.cache);
  std::vector<model::GroupUsers> list(2);
  for (int i = 0; i < 2; ++i) {
    model::Users u;
    u.Addr = "u" + std::to_string(i);
    ASSERT_FALSE(users->CreateUser(u));
    list[i].UserAddr = u.Addr;
    list[i].Role = i == 0 ? 0 : 2;
  }
  model::Groups grp;
  grp.Addr = "g";
  ASSERT_FALSE(groups->CreateGroupWithMembers(grp, list));
  // Every lookup now fails, and not as "not found".
  ASSERT_TRUE(env.db->Exec("rename table `contacts` to `contacts_away`"));

  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  GroupSummary sum = SyncGroupContacts(*members, *contacts);

  EXPECT_EQ(sum.members, 2u);
  EXPECT_EQ(sum.failed, 2u);
  // Both counts are unsigned, so a sum of zero means that each is zero.
  EXPECT_EQ(sum.added + sum.present, 0u);
  EXPECT_TRUE(sum.Incomplete());
  auto lines = sink->last_formatted();
  // One line for each member: a lookup error ends that member on its first attempt, and the walk
  // still goes on to the next.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("SyncGroupContacts FindOneByUserAddrContactAddr err: "), std::string::npos)
        << l;
    // The database name and the missing table come from the server's own message, which shows that
    // the original error reaches the log.
    EXPECT_NE(l.find("mv_groupsync_err.contacts' doesn't exist"), std::string::npos) << l;
  }
  // The table gets its name back so that its rows can be counted: the failed lookups must not have
  // led to an insert.
  ASSERT_TRUE(env.db->Exec("rename table `contacts_away` to `contacts`"));
  EXPECT_EQ(env.db->QueryRow("select count(*) from `contacts`")->Int(0), 0);
}

}  // namespace
}  // namespace morvela::synclog
