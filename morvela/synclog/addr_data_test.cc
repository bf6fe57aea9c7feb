/*
 * Checks how saved friend data changes contact rows. Payloads are nested the way ApplyAddrData
 * unpacks them: friend info inside an address record, inside a list, inside a base message. Tests
 * that need a row insert one under addresses from the shared fixture, apply a payload and read the
 * row back. Errors count as true when set, so EXPECT_FALSE around a call means that it succeeded.
 */
#include <gtest/gtest.h>

#include "morvela/synclog/user_imports_fixture.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace addr_data_test {

using testing::NewAddr;
using testing::Shared;
using testing::Span;
using testing::Text;

// The numbers are all non-zero, so a column that was never written stands out, and blackState
// differs from the other two, so a mix-up with either is noticed.
struct Saved {
  std::string user, contact, remark = "saved";
  int32_t disturb = 1, blackState = 2, isTop = 1;
};

wuzoim::protos::NewUserMessageBase Record(const Saved& s) {
  wuzoim::protos::P2PSyncFriendInfo info;
  // emplace makes the side present; a record without From or To would be skipped.
  info.From.emplace().CNdAdd = s.user;
  auto& to = info.To.emplace();
  to.CNdAdd = s.contact;
  to.CPs = s.remark;
  to.CIsDisturb = s.disturb;
  to.CBlackState = s.blackState;
  to.CIsTop = s.isTop;
  wuzoim::protos::NewAddressData ad;
  ad.Content = *info.Marshal();
  wuzoim::protos::NewUserMessageBase rec;
  rec.Body = *ad.Marshal();
  return rec;
}

// The default type is the one that ApplyAddrData accepts.
std::string Payload(const std::vector<wuzoim::protos::NewUserMessageBase>& records,
                    const std::string& type = "2") {
  wuzoim::protos::NewUserMessageListBase list;
  list.Type = type;
  list.List = records;
  wuzoim::protos::NewUserMessageBase base;
  base.Body = *list.Marshal();
  return *base.Marshal();
}

platform::error::Error Apply(const std::string& payload, int64_t ts = 1700000000555) {
  return ApplyAddrData(Shared().models, Span(payload), ts);
}

model::Contacts Row(const model::Contacts& c) {
  return Shared().models.contacts->FindOneByUserAddrContactAddr(c.UserAddr, c.ContactAddr).value();
}

// A contact row with columns the saved data does not touch set.
model::Contacts Existing() {
  model::Contacts c;
  c.UserAddr = Text(testing::NewUser());
  c.ContactAddr = Text(NewAddr());
  c.Remark = "old";
  c.RoleType = 1;
  c.EdPuk = "ed";
  c.Nickname = "nick";
  c.CTime = c.UTime = 1000;
  EXPECT_FALSE(Shared().models.contacts->AddContact(c));
  // Returns the row as stored, so the update test can count on from its actual Version.
  return Row(c);
}

TEST(SaveAddrDataH1Test, UpdatesTheStatedColumns) {
  model::Contacts c = Existing();
  ASSERT_FALSE(Apply(Payload({Record({c.UserAddr, c.ContactAddr})})));
  model::Contacts got = Row(c);
  EXPECT_EQ(got.Remark, "saved");
  EXPECT_EQ(got.Disturb, 1);
  EXPECT_EQ(got.State, 2);
  EXPECT_EQ(got.IsTop, 1);
  // One record makes one update: the version rises by one although several columns change.
  EXPECT_EQ(got.Version, c.Version + 1);
  // From here on, columns that the update does not name must keep their old values.
  EXPECT_EQ(got.RoleType, 1);
  EXPECT_EQ(got.EdPuk, "ed");
  EXPECT_EQ(got.Nickname, "nick");
  EXPECT_EQ(got.CTime, 1000);
}

TEST(SaveAddrDataH1Test, RecordsThatCannotBeAppliedDoNotStopTheRest) {
  model::Contacts c = Existing();
  std::string ghostUser = Text(NewAddr()), ghost = Text(NewAddr());
  wuzoim::protos::NewUserMessageBase noBody, badBody, noFrom;
  badBody.Body = "\x1a\x7f";
  wuzoim::protos::NewAddressData half;
  // Names the real contact but no user, so it decodes well and is still skipped for its missing
  // From.
  wuzoim::protos::P2PSyncFriendInfo onlyTo;
  onlyTo.To.emplace().CNdAdd = c.ContactAddr;
  half.Content = *onlyTo.Marshal();
  noFrom.Body = *half.Marshal();

  testing::LogCapture log;
  // The good record comes last, so the remark "last" can only be stored if the loop got past the
  // four before it.
  ASSERT_FALSE(Apply(Payload({noBody, badBody, noFrom, Record({ghostUser, ghost}),
                              Record({c.UserAddr, c.ContactAddr, "last"})})));
  // Records that do not decode are passed over silently; the missing contact is logged.
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Count("error UpdateContact err: contact not found"), 1);
  EXPECT_EQ(Row(c).Remark, "last");
  // A failed update must not create the contact it could not find.
  EXPECT_FALSE(Shared().models.contacts->FindOneByUserAddrContactAddr(ghostUser, ghost));
}

TEST(SaveAddrDataH1Test, OnlyFriendListsAreApplied) {
  model::Contacts c = Existing();
  // The type must match exactly: "22" and " 2" contain the right digit and are still ignored,
  // without an error.
  for (std::string type : {"", "1", "22", " 2", "3"}) {
    EXPECT_FALSE(Apply(Payload({Record({c.UserAddr, c.ContactAddr})}, type))) << type;
  }
  EXPECT_EQ(Row(c), c);
}

TEST(SaveAddrDataH1Test, UnreadablePayloads) {
  wuzoim::protos::NewUserMessageBase noList, badList;
  badList.Body = "\x1a\x7f";
  struct Case {
    std::string payload, error;
  } cases[] = {
      {"\x22\x7f", "unexpected EOF"},
      {*noList.Marshal(), " NewAddressDataList is nil"},
      {*badList.Marshal(), "unexpected EOF"},
  };
  // A bad record is skipped, but a bad base message or list is returned as an error, since no
  // records can be read from it. The middle case has no list body at all.
  for (const auto& cs : cases) {
    platform::error::Error err = Apply(cs.payload);
    EXPECT_TRUE(platform::error::Contains(err, cs.error)) << err.Text();
  }
}

}  // namespace addr_data_test
}  // namespace morvela::synclog
