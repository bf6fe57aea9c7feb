/*
 * Pins the byte-level behaviour of the larger set of message records, reached purely by registry
 * name, so no record header is needed here. Each row goes through CheckWire with its input, the
 * expected error text or the expected re-encoding, where "=" means the input comes back unchanged.
 * The tables are grouped by purpose, and each has one test that walks it. Rows do not depend on
 * one another, so a new case can go anywhere in the table that suits it. Expected error texts are
 * exact, including the record or field name they carry.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// The business envelope and the small version records.
const WireCase kEnvelopeCases[] = {
    {"protos.GlobalBusinessReq", "", "", ""},
    {"protos.GlobalBusinessReq", "12 03 61 62 63", "", "="},
    {"protos.GlobalBusinessReq", "08 96 01 12 03 61 62 63", "", "="},
    {"protos.GlobalBusinessReq", "08 01 08 02 12 01 61 12 01 62", "", "08 02 12 01 62"},
    {"protos.GlobalBusinessReq", "28 07 22 01 66", "", "22 01 66 28 07"},
    {"protos.GlobalBusinessReq", "0A", "proto: wrong wireType = 2 for field MsgId"},
    {"protos.GlobalBusinessReq", "04",
     "proto: GlobalBusinessReq: wiretype end group for non-group"},
    {"protos.GlobalBusinessReq", "00", "proto: GlobalBusinessReq: illegal tag 0 (wire type 0)"},
    {"protos.GlobalBusinessReq", "12 05 61", "unexpected EOF"},
    {"protos.GlobalBusinessReq", "12 " NEG1, "proto: negative length found during unmarshaling"},
    {"protos.GlobalBusinessReq", "12 80 80 80 80 80 80 80 80 80 01",
     "proto: negative length found during unmarshaling"},
    {"protos.StringSlice", "0A 00", "", "="},
    {"protos.StringSlice", "0A 01 61 0A 00 0A 01 62", "", "="},
    {"protos.StringSlice", "08 00", "proto: wrong wireType = 0 for field Val"},
    {"protos.AddrMidRec", "10 " NEG1, "", "="},
    {"protos.AddrMidRec", "0A 01 61 0A 01 62", "", "0A 01 62"},
    {"protos.AddrMidRec", "0A 00", "", ""},
    {"protos.GroupMemDevRec", "20 " NEG1, "", "="},
    {"protos.GroupMemDevRec", "22 00", "proto: wrong wireType = 2 for field GroupMsgVer"},
    {"protos.ReadMsgDelVersion", "2A 00", "proto: wrong wireType = 2 for field BeginVersion"},
    {"protos.ReadMsgDelVersion", "18 85 80 80 80 10", "", "18 05"},
};

// Receipts, uploads and message states.
const WireCase kReceiptCases[] = {
    {"protos.UserMessageRecv", "", "", ""},
    {"protos.UserMessageRecv", "3A 00", "", "="},
    {"protos.UserMessageRecv", "3A 02 12 00 3A 02 12 00", "", "3A 04 12 00 12 00"},
    {"protos.UserMessageRecv", "22 00 22 00 22 01 00",
     "proto: SingleMessageRecv: illegal tag 0 (wire type 0)"},
    {"protos.UserMessageRecv", "68 00", "proto: wrong wireType = 0 for field ToChatMsgStateList"},
    {"protos.UserMessageRecv", "2A 01 61 2A 00", "", ""},
    {"protos.UserMessageRecv", "28 00", "proto: wrong wireType = 0 for field MachineID"},
    {"protos.ToBeUploadData", "08 " NEG1, "", "="},
    {"protos.ToBeUploadData", "20 02", "", "20 01"},
    {"protos.ToBeUploadDataList", "12 01 00", "proto: ToBeUploadData: illegal tag 0 (wire type 0)"},
    {"protos.ChatMsgState", "0A 02 FF FE", "", "="},
    {"protos.ChatMsgState", "38 03 98 06 05", "", "="},
    {"protos.GroupMsgState", "40 01", "", "="},
    {"protos.GroupMsgState", "40 02", "", "40 01"},
    {"protos.GroupMessageRecv", "22 0B 01 " NEG1, "", "="},
    {"protos.GroupMessageRecv", "20 01 20 " NEG1, "", "22 0B 01 " NEG1},
    {"protos.GroupMessageRecv", "20 01 22 0A " NEG1, "", "22 0B 01 " NEG1},
    {"protos.GroupMessageRecv", "20 01 20 02", "", "22 02 01 02"},
    {"protos.GroupMessageRecv", "20 01 20 02 22 02 01 02", "", "22 04 01 02 01 02"},
    {"protos.GroupMessageRecv", "22 00", "", ""},
    {"protos.GroupMessageRecv", "22 01 80 08 01", "unexpected EOF"},
    {"protos.GroupMessageRecv", "25", "proto: wrong wireType = 5 for field MessageVersion"},
    {"protos.GroupMessageRecv", "22 0B FF FF FF FF FF FF FF FF FF FF 01",
     "proto: integer overflow"},
    {"protos.GroupMessageRecv", "40 02", "", "40 01"},
    {"protos.GroupMessageRecv", "3A 02 12 00 3A 02 12 00", "", "3A 04 12 00 12 00"},
    {"protos.RecvVer", "0A 01 6B 10 02", "", "="},
};

// Sync payload and data loading.
const WireCase kLoadCases[] = {
    {"protos.ContactGroupBlockParam", "30 " NEG1, "", "="},
    {"protos.ContactGroupBlockParam", "12 00", "proto: wrong wireType = 2 for field GroupVersion"},
    {"protos.ContactGroupBlockParam", "28 00",
     "proto: wrong wireType = 0 for field GroupListVersion"},
    {"protos.ContactGroupBlockParam", "2A 01 00",
     "proto: GroupVersion: illegal tag 0 (wire type 0)"},
    {"protos.ContactGroupBlockParam", "2A 00 2A 02 10 01", "", "="},
    {"protos.MessageData", "", "", ""},
    {"protos.MessageData", "AA 01 00", "", "="},
    {"protos.MessageData", "8A 01 00", "", "="},
    {"protos.MessageData", "82 01 00 8A 01 00 92 01 00 9A 01 00 A2 01 00 AA 01 00", "", "="},
    {"protos.MessageData", "8A 01 02 61 62 8A 01 00", "", "="},
    {"protos.MessageData", "08 00", "proto: wrong wireType = 0 for field BlockList"},
    {"protos.MessageData", "88 01 00", "proto: wrong wireType = 0 for field GroupSysMsgV2"},
    {"protos.MessageData", "3A 04 08 01 1A 00 3A 04 08 02 1A 00", "", "3A 06 08 02 1A 00 1A 00"},
    {"protos.MessageData", "1A 01 00", "proto: GroupEntity: illegal tag 0 (wire type 0)"},
    {"protos.MessageData", "22 02 0A 00 22 02 0A 00", "", "22 04 0A 00 0A 00"},
    {"protos.MessageData", "6A 05 0A 01 61 22 00 6A 05 0A 01 62 22 00", "",
     "6A 07 0A 01 62 22 00 22 00"},
    {"protos.MessageData", "62 02 22 00", "", "="},
    {"protos.MessageData", "7A 01 00", "proto: P2PMessageNotice: illegal tag 0 (wire type 0)"},
    {"protos.MessageData", "0A 01 00", "proto: ChamberDataList: illegal tag 0 (wire type 0)"},
    {"protos.LoadDataRequest", "0A 00", "", "="},
    {"protos.LoadDataRequest", "30 " NEG1 " 38 " NEG1, "", "="},
    {"protos.LoadDataRequest", "00", "proto: LoadDataRequest: illegal tag 0 (wire type 0)"},
    {"protos.ContactGroupBlockResult", "2A 01 61 2A 01 62", "", "2A 01 62"},
    {"protos.ContactGroupBlockResult", "28 00",
     "proto: wrong wireType = 0 for field OldGroupIdList"},
    {"protos.MessageDataRecv", "22 00 22 01 61", "", "="},
    {"protos.MessageDataRecv", "0A 00", "proto: wrong wireType = 2 for field Cmd"},
};

// Forwarding, login, notice, blocking, password and cloud records.
const WireCase kPeripheryCases[] = {
    {"protos.LoginInfo", "28 01", "", "="},
    {"protos.LoginInfo", "28 01 30 01", "", "="},
    {"protos.LoginInfo", "", "", ""},
    {"protos.LoginInfo", "28 02", "", "28 01"},
    {"protos.LoginInfo", "28 " NEG1, "", "28 01"},
    {"protos.LoginInfo", "28 00", "", ""},
    {"protos.LoginInfo", "22 02 08 01 22 03 12 01 61", "", "22 05 08 01 12 01 61"},
    {"protos.LoginInfo", "22 03 12 01 61 22 03 2A 01 62", "", "22 06 12 01 61 2A 01 62"},
    {"protos.LoginInfo", "22 02 10 01", "proto: wrong wireType = 0 for field EditText"},
    {"protos.ActionMachine", "08 " NEG1, "", "="},
    {"protos.AuthorizedLogin", "5A 02 08 01 5A 00", "", "="},
    {"protos.AuthorizedLogin", "5A 00 5A 00 5A 00", "", "="},
    {"protos.AuthorizedLogin", "5A 00 5A 04 22 02 2A 00",
     "proto: wrong wireType = 2 for field IsNotOnline"},
    {"protos.AuthorizedLogin", "50 00", "proto: wrong wireType = 0 for field EDPuk"},
    {"protos.AuthorizedLogin", "58 00", "proto: wrong wireType = 0 for field ActionMachine"},
    {"protos.AuthorizedLogin", "2A 00", "", ""},
    {"protos.AuthorizedLogin", "28 00", "proto: wrong wireType = 0 for field P2PMachineId"},
    {"protos.P2PMessageNoticeRecv", "1A 00 1A 01 61", "", "="},
    {"protos.P2PMessageNoticeRecv", "1A 01 61 1A 00 1A 01 62", "", "="},
    {"protos.P2PMessageNotice", "08 " NEG1, "", "="},
    {"protos.P2PMessageNotice", "08 85 80 80 80 10", "", "08 05"},
    {"protos.P2PMessageNotice", "4B 08 01 4C", "", "="},
    {"protos.P2PMessageNotice", "49 01 02", "unexpected EOF"},
    {"protos.P2PMessageNotice", "4E", "proto: illegal wireType 6"},
    {"protos.P2PMessageNotice", "4C", "proto: P2PMessageNotice: wiretype end group for non-group"},
    {"protos.P2PMessageNotice", "4B 4C 4C",
     "proto: P2PMessageNotice: wiretype end group for non-group"},
    {"protos.P2PMessageNotice", "4B 0C", "", "="},
    {"protos.CloudMessage", "12 00", "", "="},
    {"protos.CloudMessage", "12 03 61 62 63 12 00", "", "="},
    {"protos.CloudMessage", "08 " NEG1, "", "="},
    {"protos.ForwardMsgData", "0A 00", "", "="},
    {"protos.ForwardMsgData", "", "", ""},
    {"protos.ForwardMsgData", "0A 03 0A 01 61 0A 03 22 01 62", "", "0A 06 0A 01 61 22 01 62"},
    {"protos.ForwardMsgData", "10 00", "proto: wrong wireType = 0 for field Body"},
    {"protos.ForwardMsgData", "0A 02 1A 05", "unexpected EOF"},
    {"protos.ForwardMsgData", "0A 01 00", "proto: ForwardMessageHead: illegal tag 0 (wire type 0)"},
    {"protos.DelFileMsg", "10 " NEG1, "", "="},
    {"protos.P2pMsgData", "1A 00", "", ""},
    {"protos.P2pMsgData", "00", "proto: P2pMsgData: illegal tag 0 (wire type 0)"},
    {"protos.P2pMsgData", "04", "proto: P2pMsgData: wiretype end group for non-group"},
    {"protos.commonData", "04", "proto: commonData: wiretype end group for non-group"},
    {"protos.commonData", "00", "proto: commonData: illegal tag 0 (wire type 0)"},
    {"protos.commonData", "0A 01 6B 40 01", "", "="},
    {"protos.commonData", "45 01 02 03 04", "", "="},
    {"protos.commonData", "45 01 02", "unexpected EOF"},
    {"protos.reportData", "1A 02 FF FE", "", "="},
    {"protos.reportData", "0A 00", "proto: wrong wireType = 2 for field MessageId"},
    {"protos.reportData", "04", "proto: reportData: wiretype end group for non-group"},
    {"protos.reportData", "00", "proto: reportData: illegal tag 0 (wire type 0)"},
    {"protos.reportData", "20 00", "proto: wrong wireType = 0 for field EdPuk"},
    {"protos.BlockStrangerList", "0A 01 78 0A 00 0A 01 78", "", "="},
    {"protos.BlockStrangerRequest", "18 " NEG1, "", "="},
    {"protos.GroupMemberModel", "2A 01 61 0A 01 61 2A 01 62 0A 01 62", "",
     "0A 01 62 2A 01 61 2A 01 62"},
    {"protos.GroupMemberModel", "28 00", "proto: wrong wireType = 0 for field DelCurPubKeys"},
    {"protos.GroupMemberModel", "2A 01 61 2A 01 62 2A 05 63", "unexpected EOF"},
    {"protos.GroupPwdModel", "2A 00", "", ""},
    {"protos.GroupPwdModel", "22 00", "proto: wrong wireType = 2 for field Ver"},
    {"protos.UserFriendMsgAwake", "0A 01 61 12 01 62", "", "="},
    {"protos.ForwardMessageBody", "08 C2 05 12 00 1A 01 61", "", "08 C2 05 1A 01 61"},
};

// Covers the basic rules on small records. A later value replaces an earlier one, so 08 01 08 02
// gives 08 02, and output follows field order, so field 5 sent ahead of field 4 is written after
// it. An empty single string is dropped (AddrMidRec 0A 00 gives nothing), while an empty list
// entry is kept, as the middle one of StringSlice shows.
TEST(DataWire, EnvelopeAndVersions) {
  // Two rows reach the negative length check by different values: NEG1 is -1, and nine 80 bytes
  // followed by 01 set only bit 63, the lowest 64-bit number. The tag byte 04 has field number 0
  // as well as the end-group type, and the expected text shows that the group check comes before
  // the check for tag 0.
  for (const auto& c : kEnvelopeCases) CheckWire(c);
}
// The GroupMessageRecv rows fix how field 4 takes numbers. It accepts them one by one under tag 20
// or packed under tag 22, and writes them packed. The forms add up instead of replacing each
// other: 20 01, 20 02 and then 22 02 01 02 give 22 04 01 02 01 02. An empty run leaves no trace in
// the output.
TEST(DataWire, ReceiptsAndStates) {
  // An empty value still overwrites: 2A 01 61 followed by 2A 00 ends empty and is then left out. A
  // bool is written as 01 whatever nonzero number came in, so 20 02 becomes 20 01. In a packed
  // run, a number cut off by the end of the run is an unexpected EOF even when more bytes follow
  // it, while an eleven-byte number is an integer overflow.
  for (const auto& c : kReceiptCases) CheckWire(c);
}
// Shows the difference between a single nested record and a list of them. Field 7 of MessageData
// sent twice merges: its number takes the later 02, its two list entries are both kept, and the
// length grows from 04 to 06. Field 5 of ContactGroupBlockParam is a list, so 2A 00 and 2A 02 10
// 01 stay two separate entries.
TEST(DataWire, SyncPayloadAndLoading) {
  // Fields 16 to 21 need two-byte tags, from 82 01 (16 * 8 + 2 = 130) to AA 01 (21 * 8 + 2 = 170).
  // The row that sends them together, each empty, expects them back in full, so present but empty
  // must not be treated as absent. An illegal tag inside a nested record is reported under that
  // record's name, as with GroupEntity, not under MessageData.
  for (const auto& c : kLoadCases) CheckWire(c);
}
// Much of this table concerns fields a record does not know, which must survive a round trip. The
// P2PMessageNotice group 4B 08 01 4C is kept byte for byte. 4B 0C is accepted too, although the
// group opens as field 9 and closes as field 1, because skipping follows nesting depth and not
// matching numbers. In 4B 4C 4C the second end tag has no group left to close and fails.
TEST(DataWire, ForwardingLoginNoticeCloud) {
  // Errors surface from any depth: in the AuthorizedLogin row with 5A 04 22 02 2A 00, the wrong
  // type sits two records down and the text names only the field, IsNotOnline. Fixed-width values
  // must be complete, so 45 needs four bytes and 49 needs eight. Bytes that are not valid UTF-8,
  // such as FF FE in reportData, pass through unchanged. GroupMemberModel shows interleaved input:
  // the single field keeps its last value, and the list keeps both entries in arrival order.
  for (const auto& c : kPeripheryCases) CheckWire(c);
}

}  // namespace
}  // namespace wuzoim::protos
