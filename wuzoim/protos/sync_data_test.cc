/*
 * Checks the byte-level behaviour of the sync records with tables of cases and a few direct calls.
 * A row names a record type, the input bytes, the expected error text and the expected
 * re-encoding, where "=" stands for the input unchanged; rows that expect an error leave the last
 * one out. CheckWire runs the rows. The second test covers what a row cannot express: the identity
 * of error values, the skip routine by itself, and the state of a record after a failed decode.
 */
#include <gtest/gtest.h>

#include "record/runtime/wire.h"
#include "wuzoim/protos/sync_data.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// Versions and record listings.
const WireCase kSyncListingCases[] = {
    {"protos.CompareGroupMsgVersionReq", "", "", ""},
    {"protos.CompareGroupMsgVersionReq", "10 " NEG1, "", "="},
    {"protos.CompareGroupMsgVersionReq", "22 01 00", "", "="},
    {"protos.CompareGroupMsgVersionReq", "20 01 22 03 02 03 04 20 05", "", "22 05 01 02 03 04 05"},
    {"protos.CompareGroupMsgVersionReq", "0A 01 61 0A 01 62 10 01 10 02", "", "0A 01 62 10 02"},
    {"protos.CompareGroupMsgVersionReq", "48 05", "", "="},
    {"protos.CompareGroupMsgVersionReq", "00",
     "proto: CompareGroupMsgVersionReq: illegal tag 0 (wire type 0)"},
    {"protos.CompareGroupMsgVersionReq", "0C",
     "proto: CompareGroupMsgVersionReq: wiretype end group for non-group"},
    {"protos.CompareGroupMsgVersionReq", "12 00", "proto: wrong wireType = 2 for field Start"},
    {"protos.CompareGroupMsgVersionReq", "22 01 80 01", "unexpected EOF"},
    {"protos.CompareGroupMsgVersionResp", "12 02 FF 01", "", "="},
    {"protos.GetGroupMsgByVersionsReq", "12 01 00", "", "="},
    {"protos.GetGroupMsgByVersionsResp", "12 00", "", "="},
    {"protos.GetGroupMsgByVersionsResp", "12 01 00",
     "proto: UserMessage: illegal tag 0 (wire type 0)"},
    {"protos.OperationRecord", "08 01 12 01 02 1A 01 03", "", "="},
    {"protos.ListOperationRecordsResp", "0A 00 0A 02 08 01", "", "="},
    {"protos.ListIDsResp", "0A 00", "", "="},
    {"protos.GetUserSyncInfoResp", "0A 01 01 12 01 02 1A 01 03", "", "="},
};

// Requests, replies and address data.
const WireCase kSyncRequestCases[] = {
    {"protos.ListAddrDataReq", "18 " NEG1, "", "="},
    {"protos.ListAddrDataReq", "00", "proto: ListAddrDataReq: illegal tag 0 (wire type 0)"},
    {"protos.ListAddrDataReq", "10 00", "proto: wrong wireType = 0 for field Match"},
    {"protos.ListAddrDataReq", "8A 80 80 80 80 01 01 61", "", "0A 01 61"},
    {"protos.SyncDataReq", "08 01 18 AC 02", "", "="},
    {"protos.SyncDataReq", "08 85 80 80 80 10", "", "08 05"},
    {"protos.SyncDataReq", "0C", "proto: SyncDataReq: wiretype end group for non-group"},
    {"protos.SyncRespDataReq", "28 01", "", "="},
    {"protos.SyncRespDataReq", "28 02", "", "28 01"},
    {"protos.SyncRespDataReq", "2A 00", "proto: wrong wireType = 2 for field IsEnd"},
    {"protos.SyncDataResp", "12 01 FF", "", "="},
    {"protos.SyncDataSingleDataBase", "12 00 12 01 61", "", "="},
    {"protos.SyncDataSingleData", "1A 00", "", "="},
    {"protos.SyncDataSingleData", "1A 03 0A 01 41 1A 03 12 01 42", "", "1A 06 0A 01 41 12 01 42"},
    {"protos.SyncDataSingleData", "1A 01 00", "proto: UserMessage: illegal tag 0 (wire type 0)"},
    {"protos.SyncDataSingleData", "10 00", "proto: wrong wireType = 0 for field Key"},
    {"protos.SyncDataSingleDataReply", "0A 00", "", "="},
    {"protos.ListAddrDataResp", "0A 06 0A 01 01 12 01 02", "", "="},
    {"protos.ListAddrDataResp", "0A 00", "", "="},
    {"protos.ListAddrDataResp", "0A 01 00", "proto: FVPair: illegal tag 0 (wire type 0)"},
    {"protos.FVPair", "18 07 0A 01 41", "", "0A 01 41 18 07"},
    {"protos.FVPair", "26", "proto: illegal wireType 6"},
    {"protos.FVPair", "0E", "proto: wrong wireType = 6 for field Key"},
    {"protos.SyncDataAppendDataBase", "08 01 12 00", "", "="},
    {"protos.SyncDataAppendDataBase", "0B 08 01 0C", "", "="},
    {"protos.SyncDataAppendDataBase", "0B 14", "", "="},
    {"protos.SyncDataAppendDataBase", "09 01 02 03", "unexpected EOF"},
    {"protos.SyncDataAppendDataReplyBase", "A3 01 A4 01", "", "="},
};

// Several rows pin down how odd but accepted input is normalised. Single and packed numbers join
// into one packed list, so 20 01, 22 03 02 03 04, 20 05 becomes 22 05 01 02 03 04 05. Values are
// cut to 32 bits: 85 80 80 80 10 is 2^32 + 5 and comes back as 5. A boolean of 2 is rewritten as
// 1, and a nested record given twice is merged.
TEST(SyncDataWire, ByteExamples) {
  for (const auto& c : kSyncListingCases) CheckWire(c);
  for (const auto& c : kSyncRequestCases) CheckWire(c);
}

// Unknown fields are passed over by the skip routine, whose result is the length of one field
// including its tag, or an error.
TEST(SyncDataWire, SkipRoutineErrorValuesAndNestedRecords) {
  auto skip = [](const char* hex) {
    const std::string in = Unhex(hex);
    return skipSyncData(record::runtime::AsBytes(in));
  };
  // 0C is an end-group tag with no group open, which has an error value of its own.
  EXPECT_TRUE(skip("0C").error() == ErrUnexpectedEndOfGroupSyncData);
  // Here a group is opened and the input ends before it is closed, so this counts as truncated
  // input.
  EXPECT_TRUE(skip("0B 08 01").error() == record::runtime::ErrUnexpectedEOF);
  // The tag 09 announces eight fixed bytes, so the answer is 1 + 8 = 9 although just four bytes
  // were given. The routine does not compare the length with the input; its caller must, and the
  // table row with the same bytes expects "unexpected EOF".
  EXPECT_EQ(*skip("09 01 02 03"), 9);
  EXPECT_TRUE(skip("").error() == record::runtime::ErrUnexpectedEOF);
  // Ten bytes with the continuation bit set and an eleventh: longer than any 64-bit varint, which
  // ends within ten.
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  // A length that reads as negative is refused with its own error, separate from truncated input.
  EXPECT_TRUE(FVPair().Unmarshal(Unhex("0A " NEG1)) == ErrInvalidLengthSyncData);
  EXPECT_TRUE(SyncDataReq().Unmarshal("\x08" + over) == ErrIntOverflowSyncData);
  SyncDataSingleData d;
  EXPECT_FALSE(d.Unmarshal(Unhex("1A 01 00")).ok());
  // The nested record is created before its bytes are decoded, so after an error Value is present
  // but empty. Presence alone does not show that decoding succeeded.
  ASSERT_TRUE(d.Value);
  EXPECT_EQ(d.Value->Size(), 0);
  ListAddrDataResp r;
  EXPECT_FALSE(r.Unmarshal(Unhex("0A 01 00")).ok());
  // List elements behave likewise: the element is added first and stays after its decoding fails.
  EXPECT_EQ(r.GetList().size(), 1u);
  EXPECT_EQ(FVPair().GetKey(), "");
}

}  // namespace
}  // namespace wuzoim::protos
