/*
 * Runs profile uploads through ApplyUserInfo and the registered handler, then checks the users
 * table. Upload nests a profile in a user message, Apply passes the bytes on with a log time, and
 * Row reads the result by address text. The database is shared by the whole binary, so tests take
 * fresh addresses and compare row counts with an earlier count.
 */
#include <gtest/gtest.h>

#include "keystore/adapter/base58/base58.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/handlers.h"
#include "morvela/synclog/models.h"
#include "morvela/synclog/user_imports_fixture.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace user_info_test {

using testing::NewAddr;
using testing::Shared;
using testing::Span;
using testing::Text;

// The defaults form a complete profile, so a test names only the fields it changes.
struct Profile {
  std::string nic = "nick", pfpId = "17", pfpUrl = "https://a/b.png", pubKey = "ed",
              pubCurve = "cur";
};

// A profile upload: the user message whose receiver is the user and whose content is the profile.
std::string Upload(const std::string& to, const Profile& p) {
  wuzoim::protos::UserInfoMsg info;
  info.Nic = p.nic;
  info.PfpId = p.pfpId;
  info.PfpUrl = p.pfpUrl;
  info.PubKey = p.pubKey;
  info.PubCurve = p.pubCurve;
  wuzoim::protos::UserMessage msg;
  msg.From = std::string(32, '\x01');
  msg.To = to;
  msg.Content = *info.Marshal();
  return *msg.Marshal();
}

// The returned Error is true on failure, so ASSERT_FALSE around this call means success.
platform::error::Error Apply(const std::string& payload, int64_t ts = 1700000000123) {
  return ApplyUserInfo(Shared().models, Span(payload), ts);
}

// A missing row fails the test but yields an empty Users, so the caller's checks can still run.
model::Users Row(const std::string& addrText) {
  auto row = Shared().models.users->FindOneByAddr(addrText);
  EXPECT_TRUE(row.has_value()) << addrText;
  return row.value_or(model::Users{});
}

int64_t UserRows() {
  auto row = Shared().env.db->QueryRow("select count(*) from `users`", {});
  return row ? row->Int(0) : -1;
}

// The second upload changes all five profile fields, yet only the nickname and the avatar fields
// may follow; Version goes from 1 to 2.
TEST(UploadUserInfoTest, CreatesThenUpdatesTheProfile) {
  std::string addr = NewAddr();
  ASSERT_FALSE(Apply(Upload(addr, {}), 1700000000123));
  model::Users u = Row(Text(addr));
  EXPECT_EQ(u.Nickname, "nick");
  EXPECT_EQ(u.AvatarId, 17);
  EXPECT_EQ(u.AvatarUrl, "https://a/b.png");
  EXPECT_EQ(u.EdPuk, "ed");
  EXPECT_EQ(u.CurPuk, "cur");
  EXPECT_EQ(u.Version, 1);
  EXPECT_EQ(u.CTime, 1700000000123);
  EXPECT_EQ(u.UTime, 1700000000123);

  testing::LogCapture log;
  ASSERT_FALSE(Apply(
      Upload(addr,
             {.nic = "renamed", .pfpId = "9", .pfpUrl = "u2", .pubKey = "x", .pubCurve = "y"}),
      1700000000999));
  // The row is logged before the update, so the line shows the old nickname and avatar id.
  EXPECT_EQ(log.Count("info userinfo: {Id:" + std::to_string(u.Id) + " Addr:" + Text(addr) +
                      " Nickname:nick AvatarId:17 "),
            1);
  model::Users v = Row(Text(addr));
  EXPECT_EQ(v.Nickname, "renamed");
  EXPECT_EQ(v.AvatarId, 9);
  EXPECT_EQ(v.AvatarUrl, "u2");
  EXPECT_EQ(v.Version, 2);
  // Keys and creation time are the first upload's.
  EXPECT_EQ(v.EdPuk, "ed");
  EXPECT_EQ(v.CurPuk, "cur");
  EXPECT_EQ(v.CTime, 1700000000123);
  EXPECT_EQ(v.Id, u.Id);
}

// A receiver may arrive as 32 raw bytes or as their base58 text. Both must reach one row, so the
// second upload raises Version to 2 instead of inserting.
TEST(UploadUserInfoTest, TextAddressNamesTheSameUserAsItsBytes) {
  std::string addr = NewAddr();
  std::string text = keystore::adapter::base58::Encode(addr);
  ASSERT_EQ(text.size(), 44u);
  ASSERT_FALSE(Apply(Upload(text, {.nic = "from text"})));
  EXPECT_EQ(Row(text).Version, 1);
  ASSERT_FALSE(Apply(Upload(addr, {.nic = "from bytes"})));
  model::Users u = Row(text);
  EXPECT_EQ(u.Version, 2);
  EXPECT_EQ(u.Nickname, "from bytes");
}

// The whole text must be a number: a trailing letter, a fraction or a leading space gives 0, while
// leading zeros and a minus sign are accepted.
TEST(UploadUserInfoTest, AvatarIdIsZeroUnlessDecimal) {
  struct Case {
    std::string pfpId;
    int64_t want;
  } cases[] = {{"", 0}, {"abc", 0}, {"12x", 0}, {"1.5", 0}, {" 3", 0}, {"0042", 42}, {"-7", -7}};
  for (const auto& c : cases) {
    std::string addr = NewAddr();
    ASSERT_FALSE(Apply(Upload(addr, {.pfpId = c.pfpId})));
    EXPECT_EQ(Row(Text(addr)).AvatarId, c.want) << '"' << c.pfpId << '"';
  }
}

TEST(UploadUserInfoTest, UnreadableInputWritesNothing) {
  int64_t before = UserRows();
  std::string tooLong = std::string(91, 'z');
  // "0" is not in the base58 alphabet; replacing the last character keeps the length normal, so
  // the error concerns the digit and not the size.
  std::string notBase58 = keystore::adapter::base58::Encode(NewAddr()).substr(0, 43) + "0";
  wuzoim::protos::UserMessage badContent;
  badContent.To = NewAddr();
  badContent.Content = std::string("\x0a\x05", 2) + "ab";  // a text field cut short
  struct Case {
    std::string payload, error;
  } cases[] = {
      {"\x0a\x7f", "unexpected EOF"},
      {*badContent.Marshal(), "unexpected EOF"},
      {Upload(tooLong, {}), "characters is too long"},
      {Upload(notBase58, {}), "is not a base58 digit"},
      // No receiver: no row without an address.
      {Upload("", {}), "user addr cannot be empty"},
  };
  // In the first payload, tag 0x0a announces 0x7f = 127 bytes and none follow.
  for (const auto& c : cases) {
    platform::error::Error err = Apply(c.payload);
    ASSERT_TRUE(err) << c.error;
    EXPECT_TRUE(platform::error::Contains(err, c.error)) << err.Text();
  }
  EXPECT_EQ(UserRows(), before);
}

// The handler reads ModelSvc on each call, so the same pointer fails before the store is installed
// and works afterwards.
TEST(UploadUserInfoTest, RegisteredHandlerUsesTheInstalledStores) {
  RegisterHandlers();
  const Handler* h = FindHandler(MSGID_imnew_upload_userinfo);
  ASSERT_NE(h, nullptr);
  std::string addr = NewAddr();
  std::string payload = Upload(addr, {});
  EXPECT_TRUE(platform::error::Contains((*h)(1, Span(payload), 5), "not set up"));
  ModelSvc.NewUsersModel = Shared().models.users;
  ASSERT_FALSE((*h)(1, Span(payload), 5));
  // Cleared again so that the global store does not stay installed for other tests in the binary.
  ModelSvc.NewUsersModel = nullptr;
  // The creation time is the handler's last argument, 5, not its first.
  EXPECT_EQ(Row(Text(addr)).CTime, 5);
}

}  // namespace user_info_test
}  // namespace morvela::synclog
