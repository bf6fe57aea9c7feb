// The records that the history import decodes on its way from a log entry to its handlers, fed
// with encodings made by an independent encoder, and read back through the fields the handlers
// use.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "record/runtime/record.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/group_info.rec.h"
#include "wuzoim/protos/task_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// Gives 32 consecutive byte values starting at first, so Addr(1) is the bytes 01 to 20 hex and
// Addr(33) is 21 to 40 hex. The same runs appear inside the encodings below, which lets a wrong
// offset show up as a mismatch.
std::string Addr(int first) {
  std::string a;
  for (int i = 0; i < 32; ++i) a += static_cast<char>(first + i);
  return a;
}

// Decodes the hex text, then encodes the record again and compares the whole result with the
// input. That second step also covers bytes that no getter in the test reads, but it needs input
// whose fields stand in the order our encoder writes them. The checks are EXPECT, not ASSERT,
// because gtest's ASSERT macros return without a value and cannot be used in a function that
// returns one; after a failure the caller still gets whatever was decoded.
template <class R>
R Decode(const char* hex) {
  R r;
  const std::string in = Unhex(hex);
  auto err = record::runtime::Unmarshal(in, r);
  EXPECT_TRUE(err.ok()) << err.Text();
  // What the handlers read must also survive our own encoding unchanged.
  auto again = r.Marshal();
  EXPECT_TRUE(again.has_value());
  // EXPECT_TRUE does not stop the function, so a failed encoding has to be kept away from the
  // dereference.
  if (again) {
    EXPECT_EQ(Hex(*again), Hex(in));
  }
  return r;
}

// Numbers are varints with the low seven bits first: C2 05 is 0x42 + 5 * 128 = 706, and E8 07 is
// 0x68 + 7 * 128 = 1000. The virtual node is not in the input and so reads as 0.
TEST(ImportRoad, LogEntry) {
  const auto log = Decode<Log>("08 C2 05 18 05 22 02 7B 7D 28 E8 07");
  EXPECT_EQ(log.GetMsgID(), 706u);
  EXPECT_EQ(log.GetIndex(), 5u);
  EXPECT_EQ(log.GetData(), "{}");
  EXPECT_EQ(log.GetAppendedAt(), 1000);
  EXPECT_EQ(log.GetVirtualNode(), 0);
}

// The outer record holds the address in field 1, the group in field 2 (0x40 = 64 bytes), the
// members in field 3 (0x5D = 93 bytes) and a one-letter text in field 5. The address and that text
// have no check of their own here; the round trip in Decode covers them.
TEST(ImportRoad, GroupCreation) {
  const auto gt = Decode<GroupTransactions>(
      "0A200102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2012400A2001020304050607"
      "08090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2022045465616D2A05696D672F31320568656C6C6F"
      "60079A01050A030A01641A5D10033A2912200102030405060708090A0B0C0D0E0F101112131415161718191A1B"
      "1C1D1E1F202A056F776E65723A2E12202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D"
      "3E3F4018022A03626F6272030A01782A0174");
  ASSERT_TRUE(gt.GroupInfo);
  const auto& info = gt.GetGroupInfo();
  EXPECT_EQ(info.GetGroupId(), Addr(1));
  EXPECT_EQ(info.GetNickName(), "Team");
  EXPECT_EQ(info.GetImg(), "img/1");
  EXPECT_EQ(info.GetAnnouncement(), "hello");
  EXPECT_EQ(info.GetVersion(), 7);
  // The tag 9A 01 is 154, or field 19 with wire type 2. Only the count of its entries is checked;
  // the entry's content, the letter "d", is held by the round trip.
  ASSERT_EQ(info.GetDomainList().GetDomainList().size(), 1u);
  const auto& members = gt.GetGroupMemberList();
  EXPECT_EQ(members.GetVersion(), 3);
  // The size is asserted, not just expected, because the lines after it index the list.
  ASSERT_EQ(members.GetList().size(), 2u);
  EXPECT_EQ(members.GetList()[0].GetMemberId(), Addr(1));
  EXPECT_EQ(members.GetList()[0].GetNickName(), "owner");
  // The first member's encoding has no status field at all, so OWNER must be the enum's zero
  // value. Renumbering the enum would turn owners into something else without any decoding error.
  EXPECT_EQ(members.GetList()[0].GetMemberStatus(), Member_Status_OWNER);
  EXPECT_EQ(members.GetList()[1].GetMemberId(), Addr(33));
  EXPECT_EQ(members.GetList()[1].GetNickName(), "bob");
  // This member does carry a status, the bytes 18 02, so MASSES is 2.
  EXPECT_EQ(members.GetList()[1].GetMemberStatus(), Member_Status_MASSES);
  EXPECT_EQ(String(members.GetList()[1].GetMemberStatus()), "MASSES");
  // A number without a name in the enum is kept and printed as its decimal digits, so a status
  // from a newer writer can still be shown.
  EXPECT_EQ(String(static_cast<Member_Status>(7)), "7");
}

// Three uses of one record type, told apart by which of its fields are present: the group alone,
// the member list with an operation type, and the address alone.
TEST(ImportRoad, GroupChanges) {
  // 8113: the profile and the four settings switches.
  const auto upd = Decode<GroupMemberChange>(
      "22450A200102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2022034E65772A026932"
      "32026132820113080110FFFFFFFFFFFFFFFFFF01180230094003");
  const auto& info = upd.GetGroupInfo();
  EXPECT_EQ(info.GetGroupId(), Addr(1));
  EXPECT_EQ(info.GetNickName(), "New");
  EXPECT_EQ(info.GetImg(), "i2");
  EXPECT_EQ(info.GetAnnouncement(), "a2");
  // The settings also carry 30 09, field 6 with the value 9. No getter is called for it here, so
  // only the round trip shows that it survives.
  const auto& cfg = info.GetGroupConfig();
  EXPECT_EQ(cfg.GetIsRename(), 1);
  // A negative number takes the full ten varint bytes, nine FF and a final 01, because it is
  // extended to 64 bits before encoding.
  EXPECT_EQ(cfg.GetIsAstrict(), -1);
  EXPECT_EQ(cfg.GetIsAllChat(), 2);
  EXPECT_EQ(cfg.GetMbrChat(), 3);
  EXPECT_FALSE(upd.GroupMemberList);

  // 80223: the group's text address, the kind of change and the members concerned.
  const auto mem = Decode<GroupMemberChange>(
      "0A0335487810102A2F10043A2B12202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E"
      "3F4018012A056361726F6C3200");
  EXPECT_EQ(mem.GetGroupId(), "5Hx");
  // 10 10 is field 2 with the value 0x10, hence 16 and not 10.
  EXPECT_EQ(mem.GetGroupOperationTypes(), 16);
  EXPECT_EQ(mem.GetGroupMemberList().GetVersion(), 4);
  ASSERT_EQ(mem.GetGroupMemberList().GetList().size(), 1u);
  EXPECT_EQ(mem.GetGroupMemberList().GetList()[0].GetMemberId(), Addr(33));
  EXPECT_EQ(mem.GetGroupMemberList().GetList()[0].GetNickName(), "carol");
  EXPECT_EQ(mem.GetGroupMemberList().GetList()[0].GetMemberStatus(), Member_Status_ADMIN);
  // The input ends in 32 00, an element of length zero. An empty element of a repeated record
  // field still counts, and it is written back by the round trip.
  EXPECT_EQ(mem.GetChangeList().size(), 1u);

  // 80134: only the group's address; a missing operation type reads as 0 (members join).
  const auto dis = Decode<GroupMemberChange>("0A03354878");
  EXPECT_EQ(dis.GetGroupId(), "5Hx");
  EXPECT_EQ(dis.GetGroupOperationTypes(), 0);
  EXPECT_FALSE(dis.GroupInfo);
}

// Follows one upload item through four nested encodings: the item's body of 57 bytes is a wrapper,
// the wrapper's body of 52 bytes is address data, and its content of 48 bytes is the pair of
// contacts. The inner layers are plain bytes to the layer around them, so the round trip in Decode
// merely copies them and each has to be decoded by hand here.
TEST(ImportRoad, ReceiptDownToContactPair) {
  const auto recv = Decode<UserMessageRecv>(
      "0801220228013A690A200102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20123F08"
      "0110091A3912016B22341A300A281202746F2A0270633202706B40FFFFFFFFFFFFFFFFFF01480262046D617465"
      "900101980101A00101120412026D652801120408021003");
  ASSERT_TRUE(recv.ToBeUploadDataList);
  const auto& uploads = recv.GetToBeUploadDataList();
  EXPECT_EQ(uploads.GetAddr(), Addr(1));
  ASSERT_EQ(uploads.GetList().size(), 2u);
  const auto& item = uploads.GetList()[0];
  EXPECT_EQ(item.GetCmd(), 1);
  EXPECT_EQ(item.GetTagVersion(), 9);
  EXPECT_EQ(uploads.GetList()[1].GetCmd(), 2);
  EXPECT_EQ(uploads.GetList()[1].GetTagVersion(), 3);

  NewUserMessageBase wrapper;
  ASSERT_TRUE(wrapper.Unmarshal(item.GetBody()).ok());
  NewAddressData data;
  ASSERT_TRUE(data.Unmarshal(wrapper.GetBody()).ok());
  EXPECT_EQ(data.GetOpType(), 1);
  P2PSyncFriendInfo pair;
  ASSERT_TRUE(pair.Unmarshal(data.GetContent()).ok());
  // Both sides are asserted to be present first, so that the reads below are known to come from
  // decoded records.
  ASSERT_TRUE(pair.To);
  ASSERT_TRUE(pair.From);
  EXPECT_EQ(pair.GetFrom().GetCNdAdd(), "me");
  const auto& to = pair.GetTo();
  EXPECT_EQ(to.GetCNdAdd(), "to");
  EXPECT_EQ(to.GetCPs(), "mate");
  // Another ten-byte varint, this time inside the innermost record; the sign has to survive here
  // too.
  EXPECT_EQ(to.GetCState(), -1);
  EXPECT_EQ(to.GetCIsGroup(), 1);
  EXPECT_EQ(to.GetCIsTop(), 1);
  EXPECT_EQ(to.GetCIsDisturb(), 1);
  EXPECT_EQ(to.GetCBlackState(), 2);
  EXPECT_EQ(to.GetCPubKey(), "pk");
  EXPECT_EQ(to.GetCPubCurve(), "pc");
}

// The mentions sit in the nested extension record as a repeated text field: 42 01 78 42 01 79
// yields "x" and then "y", in input order.
TEST(ImportRoad, ChatMessageWithMentions) {
  const auto m = Decode<UserMessage>(
      "0A200102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2012202122232425262728"
      "292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F402202ABCD3A0268695801AA01023530D20106420178"
      "420179");
  EXPECT_EQ(m.GetFrom(), Addr(1));
  EXPECT_EQ(m.GetTo(), Addr(33));
  EXPECT_EQ(m.GetCurPuk(), "\xAB\xCD");
  EXPECT_EQ(m.GetContent(), "hi");
  EXPECT_EQ(m.GetMsgType(), 1);
  // The command is text, not a number: the bytes 35 30 are the digits "5" and "0".
  EXPECT_EQ(m.GetCmd(), "50");
  ASSERT_TRUE(m.Ext);
  EXPECT_EQ(m.GetExt().GetAtAddrs(), (std::vector<std::string>{"x", "y"}));
}

// The content field, which holds plain text in the chat message above, here holds an encoded
// UserInfoMsg of 20 bytes. The input has no sender field.
TEST(ImportRoad, ProfileUpload) {
  const auto m = Decode<UserMessage>(
      "12202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F403A140A03416E6E120231"
      "321A01752202706B2A027063");
  EXPECT_EQ(m.GetTo(), Addr(33));
  UserInfoMsg info;
  ASSERT_TRUE(info.Unmarshal(m.GetContent()).ok());
  EXPECT_EQ(info.GetNic(), "Ann");
  // The picture id travels as text, 31 32 for "12", and is compared as text.
  EXPECT_EQ(info.GetPfpId(), "12");
  EXPECT_EQ(info.GetPfpUrl(), "u");
  EXPECT_EQ(info.GetPubKey(), "pk");
  EXPECT_EQ(info.GetPubCurve(), "pc");
}

// Like the receipt's chain, but with a list between the outer wrapper and the inner ones. Body is
// dereferenced directly here instead of being read through its getter, so each presence check must
// come before its dereference.
TEST(ImportRoad, AddressDataChain) {
  const auto outer = Decode<NewUserMessageBase>(
      "22401A3912016B22341A300A281202746F2A0270633202706B40FFFFFFFFFFFFFFFFFF01480262046D617465"
      "900101980101A00101120412026D6528011A002A0132");
  ASSERT_TRUE(outer.Body);
  NewUserMessageListBase list;
  ASSERT_TRUE(list.Unmarshal(*outer.Body).ok());
  EXPECT_EQ(list.GetType(), "2");
  // The second entry is 1A 00, an empty wrapper, and still takes a place in the list.
  ASSERT_EQ(list.GetList().size(), 2u);
  NewAddressData data;
  ASSERT_TRUE(list.GetList()[0].Body);
  ASSERT_TRUE(data.Unmarshal(*list.GetList()[0].Body).ok());
  P2PSyncFriendInfo pair;
  ASSERT_TRUE(pair.Unmarshal(data.GetContent()).ok());
  EXPECT_EQ(pair.GetFrom().GetCNdAdd(), "me");
  EXPECT_EQ(pair.GetTo().GetCNdAdd(), "to");
  // The second wrapper carries no body at all, which the import tells from an empty one.
  EXPECT_FALSE(list.GetList()[1].Body);
}

// Body is optional, so 22 00 (field 4, length zero) and no field 4 at all give different states.
// Code that needs the difference must look at the member itself, as the last check shows: the
// getter returns an empty string for absent data.
TEST(ImportRoad, AbsentAndEmptyBytesDiffer) {
  NewUserMessageBase present;
  ASSERT_TRUE(present.Unmarshal(Unhex("22 00")).ok());
  ASSERT_TRUE(present.Body);
  EXPECT_TRUE(present.Body->empty());
  NewUserMessageBase absent;
  ASSERT_TRUE(absent.Unmarshal(std::string_view()).ok());
  EXPECT_FALSE(absent.Body);
  // Neither is written, so a present empty body comes back absent after a round trip.
  auto enc = present.Marshal();
  ASSERT_TRUE(enc.has_value());
  EXPECT_TRUE(enc->empty());

  GlobalBusinessReq env;
  ASSERT_TRUE(env.Unmarshal(std::string_view()).ok());
  EXPECT_FALSE(env.Data);
  EXPECT_EQ(env.GetData(), "");
}

}  // namespace
}  // namespace wuzoim::protos
