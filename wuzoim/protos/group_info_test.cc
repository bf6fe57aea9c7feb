/*
 * Checks the wire form of the group records by running tables of byte examples through CheckWire,
 * one table for each test. A row names a record and gives its input in hex, then either the error
 * text a decode must return or the bytes that encoding must produce, with = for output equal to
 * the input. The rows are independent of each other, so a new case can be added anywhere in the
 * table of its subject. NEG1 is spliced into the hex text by literal concatenation and needs the
 * spaces around it.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// Profiles, members and member lists.
const WireCase kProfileCases[] = {
    {"protos.GroupMember", "", "", ""},
    {"protos.GroupMember", "18 01", "", "="},
    {"protos.GroupMember", "18 04", "", "="},
    {"protos.GroupMember", "18 " NEG1, "", "="},
    {"protos.GroupMember", "18 07", "", "="},
    {"protos.GroupMember", "18 00", "", ""},
    {"protos.GroupMember", "1A 00", "proto: wrong wireType = 2 for field MemberStatus"},
    {"protos.GroupMember", "72 03 0A 01 61", "", "="},
    {"protos.GroupMember", "72 01 00", "proto: UserDomain: illegal tag 0 (wire type 0)"},
    {"protos.GroupInfo", "A0 01 01", "", "="},
    {"protos.GroupInfo", "A8 01 01", "", "="},
    {"protos.GroupInfo", "60 " NEG1, "", "="},
    {"protos.GroupInfo", "82 01 00", "", "="},
    {"protos.GroupInfo", "82 01 04 08 01 60 07", "", "="},
    {"protos.GroupInfo", "82 01 02 08 01 82 01 02 18 01", "", "82 01 04 08 01 18 01"},
    {"protos.GroupInfo", "9A 01 00", "", "="},
    {"protos.GroupInfo", "9A 01 01 00", "proto: BindDomainList: illegal tag 0 (wire type 0)"},
    {"protos.GroupInfo", "B2 01 00 C2 01 00 B2 01 02 20 01", "",
     "B2 01 00 B2 01 02 20 01 C2 01 00"},
    {"protos.GroupInfo", "0C", "proto: GroupInfo: wiretype end group for non-group"},
    {"protos.GroupInfo", "00", "proto: GroupInfo: illegal tag 0 (wire type 0)"},
    {"protos.GroupInfo", "0A 05 61", "unexpected EOF"},
    {"protos.GroupInfo", "B0 01 00", "proto: wrong wireType = 0 for field TalkConfigMember"},
    {"protos.GroupConfig", "08 01 4A 01 67", "", "="},
    {"protos.GroupConfig", "08 " NEG1, "", "="},
    {"protos.GroupConfig", "5A 00", "proto: wrong wireType = 2 for field LimitsOfAuthority"},
    {"protos.GroupMemberList", "3A 03 12 01 01 3A 03 12 01 02", "", "="},
    {"protos.GroupTalk", "30 05 20 02", "", "20 02 30 05"},
    {"protos.GroupTalk", "33 08 01 34", "", "="},
    {"protos.GroupTalk", "33 08 01", "unexpected EOF"},
    {"protos.GroupTalk", "34", "proto: GroupTalk: wiretype end group for non-group"},
    {"protos.GroupTalk", "33 34 34", "proto: GroupTalk: wiretype end group for non-group"},
    {"protos.GroupTalk", "36", "proto: illegal wireType 6"},
};

// Creation and change records.
const WireCase kChangeCases[] = {
    {"protos.GroupMemberChange", "10 " NEG1, "", "="},
    {"protos.GroupMemberChange", "10 85 80 80 80 10", "", "10 05"},
    {"protos.GroupMemberChange", "10 00", "", ""},
    {"protos.GroupTransactions", "12 00", "", "="},
    {"protos.GroupTransactions", "", "", ""},
    {"protos.GroupTransactions", "1A 07 10 01 3A 03 12 01 01 1A 07 10 02 3A 03 12 01 02", "",
     "1A 0C 10 02 3A 03 12 01 01 3A 03 12 01 02"},
    {"protos.GroupMemberChange", "32 03 12 01 01 32 00 32 03 12 01 03", "", "="},
    {"protos.GroupListUpdate", "32 00", "proto: wrong wireType = 2 for field Timestamp"},
    {"protos.GroupMemberChange", "48 00", "proto: wrong wireType = 0 for field Timestamp"},
    {"protos.GroupMemberChange", "68 01 0A 01 67", "", "0A 01 67 68 01"},
    {"protos.GroupMemberChange", "0C",
     "proto: GroupMemberChange: wiretype end group for non-group"},
    {"protos.GroupMemberChange", "12 00",
     "proto: wrong wireType = 2 for field GroupOperationTypes"},
    {"protos.GroupMemberChange", "22 01 0C", "proto: GroupInfo: wiretype end group for non-group"},
    {"protos.GroupListUpdate", "2A 00 30 01", "", "="},
    {"protos.GroupListUpdate", "2A 01 00",
     "proto: NewUserMessageBase: illegal tag 0 (wire type 0)"},
    {"protos.GroupMemberOP", "0A 01 61 10 02 18 03", "", "="},
};

// Version, transfer and permission records.
const WireCase kVersionCases[] = {
    {"protos.ChangePermission", "", "", ""},
    {"protos.ChangePermission", "18 07", "", "="},
    {"protos.ChangePermission", "18 " NEG1, "", "="},
    {"protos.GroupVersion", "", "", ""},
    {"protos.GroupVersion", "1A 00", "proto: wrong wireType = 2 for field MemberListVersion"},
    {"protos.TransferGroup", "12 01 61 12 01 62", "", "12 01 62"},
    {"protos.TransferGroup", "00", "proto: TransferGroup: illegal tag 0 (wire type 0)"},
};

// Sync records and their maps.
const WireCase kSyncCases[] = {
    {"protos.GroupSyncInfo", "22 02 08 00", "", "="},
    {"protos.GroupSyncInfo", "2A 04 0A 00 12 00", "", "="},
    {"protos.GroupSyncCountList", "0A 03 0A 01 61", "", "="},
    {"protos.GroupSyncCountList", "0A 05 0A 01 61 12 00", "", "="},
    {"protos.GroupSyncInfo", "3A 0E 08 " NEG1 " 12 01 78", "", "="},
    {"protos.GroupSyncInfo", "22 00", "", "22 02 08 00"},
    {"protos.GroupSyncInfo", "2A 00", "", "2A 04 0A 00 12 00"},
    {"protos.GroupSyncInfo", "22 04 08 01 18 05", "", "22 02 08 01"},
    {"protos.GroupSyncInfo", "22 04 08 01 08 02", "", "22 02 08 02"},
    {"protos.GroupSyncInfo", "22 05 08 01 12 01 61 22 05 08 01 12 01 62", "",
     "22 05 08 01 12 01 62"},
    {"protos.GroupSyncInfo", "20 01", "proto: wrong wireType = 0 for field GroupMembers"},
    {"protos.GroupSyncInfo", "22 03 08 01 12", "unexpected EOF"},
    {"protos.GroupSyncInfo", "22 02 08 80", "unexpected EOF"},
    {"protos.GroupSyncInfo", "22 02 1C 00", "proto: unexpected end of group"},
    {"protos.GroupSyncInfo", "22 02 0C 01", "", "22 02 08 01"},
    {"protos.GroupSyncInfo", "22 02 1B 1C", "", "22 02 08 00"},
    {"protos.GroupSyncInfo", "22 01 1E", "proto: illegal wireType 6"},
    {"protos.GroupSyncIndexList", "0A 07 0A 01 61 12 02 10 05 0A 05 0A 01 61 12 00", "",
     "0A 05 0A 01 61 12 00"},
    {"protos.GroupSyncIndexList", "0A 04 12 02 10 05 0A 05 12 03 0A 01 78", "",
     "0A 07 0A 00 12 03 0A 01 78"},
    {"protos.GroupSyncIndexList", "0A 09 12 02 10 05 12 03 0A 01 78", "",
     "0A 07 0A 00 12 03 0A 01 78"},
    {"protos.GroupSyncIndexList", "0A 03 12 01 00",
     "proto: GroupSyncIndex: illegal tag 0 (wire type 0)"},
    {"protos.GroupSyncAllMsg", "22 05 0A 01 6B 12 00", "", "22 03 0A 01 6B"},
    {"protos.GroupSyncAllMsg", "20 00", "proto: wrong wireType = 0 for field GroupMsgList"},
    {"protos.GroupSyncList", "0A 00 0A 02 18 01", "", "="},
};

// Messages, entities and join records.
const WireCase kEntityCases[] = {
    {"protos.CmdPullGroupMsgBody", "08 05 12 02 0A 0B 1A 01 FF", "", "12 02 0A 0B 1A 01 FF 08 05"},
    {"protos.CmdPullGroupMsgBody", "0A 03 61 62 63", "", "="},
    {"protos.CmdPullGroupMsgBody", "00", "proto: CmdPullGroupMsgBody: illegal tag 0 (wire type 0)"},
    {"protos.GroupBufMsg", "52 00", "", "="},
    {"protos.GroupBufMsg", "52 00 52 00", "", "="},
    {"protos.GroupBufMsg", "4A 00", "", "="},
    {"protos.GroupEntity", "0A 00", "", "="},
    {"protos.ClearReadMsg", "12 00", "", "="},
    {"protos.GroupEntity", "22 00", "", "="},
    {"protos.GroupEntity", "22 00 22 00", "", "="},
    {"protos.GroupEntity", "12 02 60 01 12 02 78 02", "", "12 04 60 01 78 02"},
    {"protos.GroupEntity", "38 05", "", "="},
    {"protos.GroupEntity", "2A 01 61 2A 01 62", "", "2A 01 62"},
    {"protos.GroupEntity", "52 01 61 52 01 62", "", "52 01 62"},
    {"protos.GroupEntity", "22 01 00", "proto: OfflineMsg: illegal tag 0 (wire type 0)"},
    {"protos.GroupEntity", "20 00", "proto: wrong wireType = 0 for field MessageList"},
    {"protos.ResultMsg", "08 " NEG1, "", "="},
    {"protos.ResultMsg", "08 FF FF FF FF 0F", "", "08 " NEG1},
    {"protos.OfflineMsg", "48 00", "proto: wrong wireType = 0 for field Type"},
    {"protos.ApplyJoinGroupList", "12 00", "", "="},
    {"protos.ApplyJoinGroupList", "2A 00", "", ""},
};

// Lists and queries.
const WireCase kQueryCases[] = {
    {"protos.GroupListItem", "08 01 10 01 1A 01 61 1A 00", "", "="},
    {"protos.GroupListItem", "", "", ""},
    {"protos.GroupMemberListReq", "18 " NEG1, "", "="},
    {"protos.IsGroupMembersResp", "0A 01 67 12 01 78 12 01 79", "", "="},
    {"protos.GroupMemberMsgIndex", "20 05 30 07", "", "="},
    {"protos.GroupListResp", "08 01", "proto: wrong wireType = 0 for field MemberId"},
    {"protos.BatchGetGroupInfoResp", "0A 00 12 00", "", "="},
    {"protos.BatchGetGroupInfoResp", "12 01 00",
     "proto: BindDomainList: illegal tag 0 (wire type 0)"},
};

// Enum numbers without a name are kept, as 18 07 shows, while a zero value such as 18 00 is not
// written back. A nested record that occurs twice is merged: 82 01 02 08 01 and 82 01 02 18 01
// become one record of length 4. Repeated entries stay separate but are gathered by field number,
// so the two B2 01 entries end up ahead of C2 01. In GroupTalk field 6 is unknown: the group 33 08
// 01 34 is kept whole, a missing 34 is an unexpected EOF, and a 34 with no open group is refused.
TEST(GroupInfoWire, ProfileAndMembers) {
  for (const auto& c : kProfileCases) CheckWire(c);
}
// Merging a nested record replaces its scalars and appends to its lists. The two 1A 07 pieces
// carry 10 01 and 10 02 with one list entry each; the result keeps 10 02 and both entries, 2 + 5 +
// 5 = 12 bytes, hence 1A 0C. Integers are cut to 32 bits: 85 80 80 80 10 is 2^32 + 5 and comes
// back as 05. An empty list entry, 32 00, keeps its place between its neighbours. A fault inside a
// nested record is reported under that record's name, so 22 01 0C in a change names GroupInfo.
TEST(GroupInfoWire, CreationAndChange) {
  for (const auto& c : kChangeCases) CheckWire(c);
}
// A string field that occurs twice keeps the last value, so 12 01 61 12 01 62 comes back as 12 01
// 62. Negative numbers take the full ten bytes, and a tag byte of 00 is refused because field
// number 0 does not exist.
TEST(GroupInfoWire, VersionTransferPermission) {
  for (const auto& c : kVersionCases) CheckWire(c);
}
// A map entry is written with its key even when the input had none: 22 00 becomes 22 02 08 00, and
// 2A 00 becomes 2A 04 0A 00 12 00 because that map writes empty values too. Unknown fields inside
// an entry are dropped, and a repeated key replaces the earlier value without merging. The same
// holds for two values in one entry: 12 02 10 05 followed by 12 03 0A 01 78 leaves only the
// second. Entry decoding goes by field number alone for the key, so 0C 01 is read as key 1 despite
// its end-group wire type.
TEST(GroupInfoWire, SyncMaps) {
  for (const auto& c : kSyncCases) CheckWire(c);
}
// The five-byte form FF FF FF FF 0F is 2^32 - 1, which is -1 in 32 bits and is written back
// sign-extended to ten bytes. Empty elements of a repeated field count: 52 00 52 00 stays two
// entries in GroupBufMsg, while the single string 2A 00 of ApplyJoinGroupList disappears. In
// CmdPullGroupMsgBody field 1 is unknown, so 08 05 moves behind fields 2 and 3.
TEST(GroupInfoWire, MessagesEntitiesJoins) {
  for (const auto& c : kEntityCases) CheckWire(c);
}
// The empty string at the end of the GroupListItem list, 1A 00, must survive, since dropping it
// would change the number of elements. Lists of strings also keep their input order, as 78 and 79
// do in IsGroupMembersResp.
TEST(GroupInfoWire, ListsAndQueries) {
  for (const auto& c : kQueryCases) CheckWire(c);
}

}  // namespace
}  // namespace wuzoim::protos
