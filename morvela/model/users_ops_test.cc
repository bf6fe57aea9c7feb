/*
 * Runs the user and device models against a real database and checks their refusals, version
 * counters and error texts. One database and one pair of models serve the whole suite, so each
 * test works on addresses of its own. Device changes are checked through device_ver in
 * user_versions, first in sequence and then from several threads at once.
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

class UserOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The database is rebuilt once for the suite, not per test; 5 is the Redis database that
    // FreshEnv flushes.
    env_ = new testing::Env(testing::FreshEnv("mv_userops", 5));
    users_ = *NewUsersModel(env_->db, env_->cache);
    devices_ = *NewDevicesModel(env_->db, env_->cache);
  }
  static void TearDownTestSuite() {
    users_.reset();
    devices_.reset();
    delete env_;
  }
  // Version 7 and times of 1000 differ from what the models write themselves, which lets a test
  // tell a kept caller value from a replaced one.
  static Users MakeUser(const std::string& addr) {
    Users u;
    u.Addr = addr;
    u.Nickname = "nick";
    u.Version = 7;
    u.CTime = u.UTime = 1000;
    return u;
  }
  // Reads the counter straight from the table, past the models. The result is used unchecked, so
  // the address must already have a user_versions row.
  int64_t DeviceVer(const std::string& addr) {
    return env_->db->QueryRow("select device_ver from user_versions where user_addr = ?", {addr})
        ->Int(0);
  }
  static testing::Env* env_;
  static std::shared_ptr<UsersModel> users_;
  static std::shared_ptr<DevicesModel> devices_;
};
testing::Env* UserOps::env_ = nullptr;
std::shared_ptr<UsersModel> UserOps::users_;
std::shared_ptr<DevicesModel> UserOps::devices_;

TEST_F(UserOps, ValidationComesFirst) {
  Users empty;
  Devices noUser, noMid;
  noMid.UserAddr = "u";
  // The calls run while the array is filled; the loop below only compares texts. No test creates
  // the user "u", so the expected texts also show that arguments are checked before a missing row
  // is noticed.
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {users_->CreateUser(empty), "user addr cannot be empty"},
      {users_->UpdateUserInfo("", {{"nickname", "x"}}), "userAddr cannot be empty"},
      {users_->UpdateUserInfo("u", {}), "updates cannot be empty"},
      {users_->UpdateUserInfo("u", {{"nickname", "x"}, {"addr", "y"}}),
       "field 'addr' is not allowed to update"},
      {devices_->AddDevice(noUser), "userAddr cannot be empty"},
      {devices_->AddDevice(noMid), "mid cannot be empty"},
      {devices_->UpdateDevice("u", "", {{"online", int64_t{1}}}), "mid cannot be empty"},
      {devices_->UpdateDevice("u", "m", {}), "updates cannot be empty"},
      {devices_->UpdateDevice("u", "m", {{"version", int64_t{1}}}),
       "field 'version' is not allowed to update"},
      {devices_->RemoveDevice("", "m"), "userAddr cannot be empty"},
      {devices_->FindDevicesByUserAddr("").error(), "userAddr cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want);
}

TEST_F(UserOps, CreateAndUpdateUser) {
  Users u = MakeUser("alice");
  ASSERT_FALSE(users_->CreateUser(u));
  // CreateUser replaced the 7 from MakeUser and filled in the new row's id, so the stored row can
  // be compared whole with u.
  EXPECT_EQ(u.Version, 1);
  EXPECT_GT(u.Id, 0);
  auto got = users_->FindOneByAddr("alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, u);
  auto ver = env_->db->QueryRow(
      "select contact_ver, device_ver, c_time, u_time from user_versions where user_addr = ?",
      {"alice"});
  ASSERT_TRUE(ver);
  EXPECT_EQ(ver->Int(0), 0);
  EXPECT_EQ(ver->Int(1), 0);
  // Both columns take one clock reading, so they are equal; a value above 1000 shows that it is
  // not the caller's CTime.
  EXPECT_EQ(ver->Int(2), ver->Int(3));
  EXPECT_GT(ver->Int(2), 1000);

  Users again = MakeUser("alice");
  Error dup = users_->CreateUser(again);
  EXPECT_TRUE(Contains(dup, "failed to insert user: ")) << dup.Text();
  EXPECT_TRUE(Contains(dup, "Duplicate entry")) << dup.Text();

  ASSERT_FALSE(users_->UpdateUserInfo("alice", {{"nickname", "Al"}, {"avatar_id", int64_t{9}}}));
  got = users_->FindOneByAddr("alice");
  EXPECT_EQ(got->Nickname, "Al");
  EXPECT_EQ(got->AvatarId, 9);
  // Creation stored 1 and the single update added 1; the refused duplicate in between left the row
  // alone.
  EXPECT_EQ(got->Version, 2);
  EXPECT_GT(got->UTime, 1000);
  EXPECT_EQ(users_->UpdateUserInfo("nobody", {{"nickname", "x"}}).Text(), "user not found");
}

TEST_F(UserOps, DevicesKeepTheDeviceCounter) {
  Users u = MakeUser("dev-owner");
  ASSERT_FALSE(users_->CreateUser(u));
  Devices d;
  d.UserAddr = "dev-owner";
  d.Mid = "m1";
  d.DevName = "phone";
  d.CTime = d.UTime = 5;
  ASSERT_FALSE(devices_->AddDevice(d));
  EXPECT_EQ(d.Version, 1);
  d.DevName = "tablet";
  ASSERT_FALSE(devices_->AddDevice(d));  // the same device again refreshes its row
  EXPECT_EQ(d.Version, 2);
  auto list = devices_->FindDevicesByUserAddr("dev-owner");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].DevName, "tablet");
  EXPECT_EQ((*list)[0].Version, 2);
  EXPECT_EQ((*list)[0].RecvNewMsg, 0);

  ASSERT_FALSE(devices_->UpdateDevice("dev-owner", "m1", {{"online", int64_t{1}}}));
  // Two adds brought the counter to 2, this update makes it 3 and the removal below 4.
  EXPECT_EQ(DeviceVer("dev-owner"), 3);
  ASSERT_FALSE(devices_->RemoveDevice("dev-owner", "m1"));
  EXPECT_EQ(DeviceVer("dev-owner"), 4);

  Error missing = devices_->RemoveDevice("dev-owner", "m1");
  EXPECT_EQ(missing.Text(), "device not found: " + ErrNotFound.Text());
  EXPECT_TRUE(platform::error::Is(missing, ErrNotFound));
  // The failed removal must not use up a version.
  EXPECT_EQ(DeviceVer("dev-owner"), 4);

  // Without a user_versions row no device can be added.
  Devices orphan;
  orphan.UserAddr = "never-created";
  orphan.Mid = "m";
  Error err = devices_->AddDevice(orphan);
  EXPECT_EQ(err.Text(), "failed to get device version: " + ErrNotFound.Text());
}

TEST_F(UserOps, ConcurrentDeviceChangesNeverShareAVersion) {
  Users owner = MakeUser("many-devices");
  ASSERT_FALSE(users_->CreateUser(owner));
  int64_t before = DeviceVer("many-devices");
  constexpr int kThreads = 8;
  // Holds the threads until all eight have arrived, so that their AddDevice calls compete for the
  // same counter.
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  {
    // The jthreads join when this scope closes, so the checks after it see every thread's result.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Devices d;
        d.UserAddr = "many-devices";
        d.Mid = "m-" + std::to_string(t);
        d.CTime = d.UTime = 5;
        start.arrive_and_wait();
        Error err;
        for (int attempt = 0; attempt < 10; ++attempt) {  // as the replay retries a deadlock
          if (!(err = devices_->AddDevice(d))) break;
        }
        if (err) failures.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  auto list = devices_->FindDevicesByUserAddr("many-devices");
  ASSERT_TRUE(list);
  std::set<int64_t> versions;
  for (const Devices& d : *list) versions.insert(d.Version);
  // Eight distinct versions and a counter raised by exactly eight mean that no increment was lost
  // and no failed attempt left one behind.
  EXPECT_EQ(versions.size(), static_cast<size_t>(kThreads)) << "two devices got one version";
  EXPECT_EQ(DeviceVer("many-devices"), before + kThreads);
}

}  // namespace
}  // namespace morvela::model
