/*
 * Checks the media records in two ways. Table rows go through CheckWire, which compares the
 * re-encoded bytes or the error text of a decode. The second test calls the record classes
 * directly to see which error value comes back and what a failed decode leaves behind.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/media.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// An empty nested record still counts as present, so 22 00 is written back, and two of them merge
// into one. The tag 14 is field 2 with the end-group wire type; it gets the end-group error and
// not the wrong wireType one that 12 00 gets for a varint field.
const WireCase kMediaCases[] = {
    {"protos.ClientContentAvChat", "", "", ""},
    {"protos.ClientContentAvChat", "10 01", "", "="},
    {"protos.ClientContentAvChat", "20 " NEG1, "", "="},
    {"protos.ClientContentAvChat", "08 05 10 01", "", "10 01 08 05"},
    {"protos.ClientContentAvChat", "14",
     "proto: ClientContentAvChat: wiretype end group for non-group"},
    {"protos.ClientGroupOperationContent", "0A 01 67 10 03", "", "="},
    {"protos.ClientGroupOperationContent", "22 00", "", "="},
    {"protos.ClientGroupOperationContent", "2A 00", "", "="},
    {"protos.ClientGroupOperationContent", "1A 00", "", "="},
    {"protos.ClientGroupOperationContent", "32 00", "", "="},
    {"protos.ClientGroupOperationContent", "22 00 22 00", "", "22 00"},
    {"protos.ClientGroupOperationContent", "0A 01 61 0A 01 62", "", "0A 01 62"},
    {"protos.ClientGroupOperationContent", "12 00",
     "proto: wrong wireType = 2 for field GroupOperationTypes"},
    {"protos.ClientGroupOperationContent", "08 00", "proto: wrong wireType = 0 for field GroupId"},
    {"protos.ClientGroupOperationContent", "30 00",
     "proto: wrong wireType = 0 for field OperationMember"},
    {"protos.ClientGroupOperationContent", "22 01 00",
     "proto: GroupInfo: illegal tag 0 (wire type 0)"},
    {"protos.ClientGroupOperationContent", "1A 01 00",
     "proto: GroupMember: illegal tag 0 (wire type 0)"},
    {"protos.ClientGroupOperationContent", "0A 05 61", "unexpected EOF"},
    {"protos.ClientOfflineNotice", "08 02 12 01 78", "", "="},
    {"protos.ClientOfflineNotice", "12 00", "", "="},
    {"protos.ClientOfflineNotice", "00", "proto: ClientOfflineNotice: illegal tag 0 (wire type 0)"},
};

TEST(MediaWire, ByteExamples) {
  for (const auto& c : kMediaCases) CheckWire(c);
}

TEST(MediaWire, ErrorValuesAndNestedRecordsLeftInPlace) {
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  // The tag 12 announces a length, here -1, which must give this file's own error value.
  EXPECT_TRUE(ClientOfflineNotice().Unmarshal(Unhex("12 " NEG1)) == ErrInvalidLengthMedia);
  // Ten FF bytes and a 01 run past the ten-byte limit of a 64-bit varint.
  EXPECT_TRUE(ClientContentAvChat().Unmarshal("\x10" + over) == ErrIntOverflowMedia);
  ClientGroupOperationContent m;
  EXPECT_FALSE(m.Unmarshal(Unhex("22 01 00")).ok());
  // The nested record remains set although its content failed to decode. ASSERT ends the test here
  // if it is not, before the pointer is used below.
  ASSERT_TRUE(m.GroupInfo);
  EXPECT_EQ(m.GroupInfo->Size(), 0);
  // The config was not set, so its getter must yield an empty record.
  EXPECT_FALSE(ClientGroupOperationContent().GetGroupConfig().Size());
}

}  // namespace
}  // namespace wuzoim::protos
