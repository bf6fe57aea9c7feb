/*
 * Checks the contact and contact request operations against one test database shared by the whole
 * suite. A test that writes first creates a user with a chosen starting counter, then runs the
 * operations and compares the rows and the counters in `user_versions` with the numbers that
 * follow from that start. Nothing is wiped between tests, so they stay apart only by using
 * different addresses, and a new test needs addresses of its own.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "morvela/model/testing.h"

namespace morvela::model {
namespace {

using platform::error::Contains;

class ContactOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new testing::Env(testing::FreshEnv("mv_contactops", 6));
    users_ = *NewUsersModel(env_->db, env_->cache);
    contacts_ = *NewContactsModel(env_->db, env_->cache);
    requests_ = *NewContactRequestsModel(env_->db, env_->cache);
  }
  static void TearDownTestSuite() {
    // The models go before env_, whose database and cache they were built on.
    users_.reset();
    contacts_.reset();
    requests_.reset();
    delete env_;
  }
  // Relies on CreateUser leaving a `user_versions` row, which the update then moves to
  // `contactVer`. A failed ASSERT ends only this helper, not the test that called it.
  static void NewUser(const std::string& addr, int64_t contactVer = 0) {
    Users u;
    u.Addr = addr;
    ASSERT_FALSE(users_->CreateUser(u));
    ASSERT_TRUE(env_->db->Exec("update user_versions set contact_ver = ? where user_addr = ?",
                               {contactVer, addr}));
  }
  static Contacts Contact(const std::string& user, const std::string& other) {
    Contacts c;
    c.UserAddr = user;
    c.ContactAddr = other;
    c.Remark = "r";
    // 50 lies far below any current time in milliseconds, so it can't be mistaken for a time an
    // operation wrote.
    c.CTime = c.UTime = 50;
    return c;
  }
  // Column 0 is the contact counter, column 1 the request counter.
  static sql::Row Versions(const std::string& addr) {
    return *env_->db->QueryRow(
        "select contact_ver, contact_request_ver from user_versions where user_addr = ?", {addr});
  }
  static testing::Env* env_;
  static std::shared_ptr<UsersModel> users_;
  static std::shared_ptr<ContactsModel> contacts_;
  static std::shared_ptr<ContactRequestsModel> requests_;
};
testing::Env* ContactOps::env_ = nullptr;
std::shared_ptr<UsersModel> ContactOps::users_;
std::shared_ptr<ContactsModel> ContactOps::contacts_;
std::shared_ptr<ContactRequestsModel> ContactOps::requests_;

// The test creates no user or contact, so a check made only after a database lookup would give a
// different text. The exact comparison also shows that these errors come without a prefix.
TEST_F(ContactOps, ValidationComesFirst) {
  Contacts noUser = Contact("", "b"), noContact = Contact("a", "");
  // noFrom lacks both addresses and must report fromAddr, which pins the order of the two checks;
  // noTo has a sender and so reaches the second.
  ContactRequests noFrom, noTo;
  noTo.FromAddr = "a";
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {contacts_->AddContact(noUser), "userAddr cannot be empty"},
      {contacts_->AddContact(noContact), "contactAddr cannot be empty"},
      {contacts_->UpdateContact("a", "a", {{"remark", "x"}}), "userAddr == contactAddr"},
      {contacts_->UpdateContact("a", "", {{"remark", "x"}}), "contactAddr cannot be empty"},
      {contacts_->UpdateContact("a", "b", {}), "updates cannot be empty"},
      {contacts_->UpdateContact("a", "b", {{"user_addr", "x"}}),
       "field 'user_addr' is not allowed to update"},
      {contacts_->RemoveContact("", "b", {}), "userAddr cannot be empty"},
      {contacts_->FindContactsByMinVersion("", 0).error(), "userAddr cannot be empty"},
      {requests_->AddContactRequest(noFrom), "fromAddr cannot be empty"},
      {requests_->AddContactRequest(noTo), "toAddr cannot be empty"},
      {requests_->UpdateContactRequest("t", "f", {{"ext", "x"}}),
       "field 'ext' is not allowed to update"},
      {requests_->FindRequestsByMinVersion("", 0).error(), "toAddr cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

// Starting from 9, the add gives 10, the refused duplicate leaves 10, and the update gives 11.
TEST_F(ContactOps, CountersRiseByOnePerChange) {
  NewUser("c-user", 9);
  Contacts c = Contact("c-user", "c-friend");
  ASSERT_FALSE(contacts_->AddContact(c));
  EXPECT_EQ(c.Version, 10);
  EXPECT_EQ(Versions("c-user").Int(0), 10);

  Contacts again = Contact("c-user", "c-friend");
  // The record has already taken 11 when the insert fails, but the rollback keeps the counter at
  // 10, so 11 is still free for the update below.
  Error dup = contacts_->AddContact(again);
  EXPECT_TRUE(Contains(dup, "failed to insert contact: ")) << dup.Text();
  EXPECT_TRUE(Contains(dup, "Duplicate entry"));
  EXPECT_EQ(Versions("c-user").Int(0), 10);

  // A `u_time` of the caller is overwritten by the operation's own time.
  ASSERT_FALSE(
      contacts_->UpdateContact("c-user", "c-friend", {{"remark", "best"}, {"u_time", int64_t{1}}}));
  auto got = contacts_->FindOneByUserAddrContactAddr("c-user", "c-friend");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Remark, "best");
  EXPECT_EQ(got->Version, 11);
  EXPECT_GT(got->UTime, 1);
  EXPECT_EQ(contacts_->UpdateContact("c-user", "nobody", {{"remark", "x"}}).Text(),
            "contact not found: " + ErrNotFound.Text());

  // The one row moved from 10 to 11, so it lies above the bound of 10.
  auto since = contacts_->FindContactsByMinVersion("c-user", 10);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0].Version, 11);
}

// The user's address sorts after the friend's, so a key built in argument order would be
// `zz-user_aa-friend` and fail the comparison.
TEST_F(ContactOps, RemoveClearsTheConversationUnderTheSortedKey) {
  NewUser("zz-user");
  Contacts c = Contact("zz-user", "aa-friend");
  ASSERT_FALSE(contacts_->AddContact(c));
  std::vector<std::string> cleared;
  auto clear = [&](const std::string& key) {
    cleared.push_back(key);
    return Error();
  };
  ASSERT_FALSE(contacts_->RemoveContact("zz-user", "aa-friend", clear));
  ASSERT_FALSE(contacts_->RemoveContact("zz-user", "aa-friend", clear));  // again: still fine
  EXPECT_EQ(cleared, (std::vector<std::string>{"aa-friend_zz-user", "aa-friend_zz-user"}));
  auto got = contacts_->FindOneByUserAddrContactAddr("zz-user", "aa-friend");
  EXPECT_EQ(got->State, -1);
  // The counter starts at 0; the add makes it 1 and the two removals 2 and 3.
  EXPECT_EQ(got->Version, 3);
  EXPECT_EQ(Versions("zz-user").Int(0), 3);

  // A failed clearing rolls the row change back; without a clear function nothing is cleared.
  Error mongo = Error::New("mongo down");
  // Row and counter stand at 4 inside the transaction when the clearing fails; the rollback brings
  // back 3. The error must come back equal to the one given, not wrapped.
  EXPECT_EQ(
      contacts_->RemoveContact("zz-user", "aa-friend", [&](const std::string&) { return mongo; }),
      mongo);
  EXPECT_EQ(Versions("zz-user").Int(0), 3);
  ASSERT_FALSE(contacts_->RemoveContact("zz-user", "aa-friend", {}));
  EXPECT_EQ(cleared.size(), 2u);
}

// Request changes don't move `contact_ver`, which starts at 4, so both adds take version 5 and
// only the request counter is written.
TEST_F(ContactOps, RequestsTakeTheReceiversContactCounter) {
  NewUser("req-to", 4);
  ContactRequests r;
  r.FromAddr = "req-from";
  r.ToAddr = "req-to";
  r.Content = "hi";
  r.FromNickname = "kept";
  ASSERT_FALSE(requests_->AddContactRequest(r));
  EXPECT_EQ(r.Version, 5);
  // Same sender and receiver, so this add rewrites the first row: one result is expected, with the
  // new content.
  r.Content = "hello";
  ASSERT_FALSE(requests_->AddContactRequest(r));
  EXPECT_EQ(r.Version, 5);
  auto got = requests_->FindRequestsByMinVersion("req-to", 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Content, "hello");
  EXPECT_EQ((*got)[0].FromNickname, "");  // the upsert never writes it
  EXPECT_EQ(Versions("req-to").Int(1), 5);
  ASSERT_FALSE(requests_->UpdateContactRequest("req-to", "req-from", {{"state", int64_t{2}}}));
  EXPECT_EQ(Versions("req-to").Int(0), 4);
}

// 16 threads with 4 adds each make 64 changes for one user, all competing for the same counter
// row.
TEST_F(ContactOps, ConcurrentChangesNeverShareAVersion) {
  NewUser("busy");
  constexpr int kThreads = 16, kEach = 4;
  std::atomic<int> failures{0};
  {
    // A jthread joins when destroyed, so the end of this block waits for every thread before the
    // results are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          Error err;
          // A failed attempt is rolled back whole, so a retry under the same name meets no
          // duplicate and leaves no gap in the versions.
          for (int attempt = 0; attempt < 10; ++attempt) {  // as the replay retries a deadlock
            Contacts c = Contact("busy", "friend-" + std::to_string(t) + "-" + std::to_string(i));
            err = contacts_->AddContact(c);
            if (!err) break;
          }
          if (err) failures.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // One change per row, so the rows' versions are exactly 1 to N.
  auto rows = contacts_->FindContactsByMinVersion("busy", 0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<size_t>(kThreads * kEach));
  // The rows come in version order, so the first must hold 1 and the last 64; a shared number or a
  // gap breaks the sequence.
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].Version, int64_t(i + 1));
  EXPECT_EQ(Versions("busy").Int(0), kThreads * kEach);
}

}  // namespace
}  // namespace morvela::model
