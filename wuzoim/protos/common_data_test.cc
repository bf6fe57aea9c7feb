/*
 * Checks the wire form of the common records with table rows run through CheckWire, then with
 * direct calls for the accessor name, the state after a nested failure and the error values. The
 * rows also pin how repeated input combines: a scalar takes the last value, a nested record
 * merges, and a list of numbers is written back packed.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/common_data.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// The two 03-byte parts of field 52 merge into one of length 06. Field 30 is unsigned: FF FF FF FF
// 0F, the largest 32-bit value, stays five bytes, where a negative signed number would be written
// as ten.
const WireCase kCommonDataCases[] = {
    {"protos.OriginalData", "", "", ""},
    {"protos.OriginalData", "52 00", "", "="},
    {"protos.OriginalData", "30 FF FF FF FF 0F", "", "="},
    {"protos.OriginalData", "30 85 80 80 80 10", "", "30 05"},
    {"protos.OriginalData", "52 03 0A 01 61 52 03 12 01 62", "", "52 06 0A 01 61 12 01 62"},
    {"protos.OriginalData", "20 01 20 02", "", "20 02"},
    {"protos.OriginalData", "68 05 0A 01 61", "", "0A 01 61 68 05"},
    {"protos.OriginalData", "6E", "proto: illegal wireType 6"},
    {"protos.SDKData", "0A 00 10 01", "", "="},
    {"protos.SDKData", "1A 01 61 1A 01 62", "", "1A 01 62"},
    {"protos.subTables", "18 " NEG1, "", "="},
    {"protos.subTables", "0C", "proto: subTables: wiretype end group for non-group"},
    {"protos.subTables", "00", "proto: subTables: illegal tag 0 (wire type 0)"},
    {"protos.subTables", "2A 00", "proto: wrong wireType = 2 for field Asc"},
    {"protos.subTables", "12 01 00", "proto: Key: illegal tag 0 (wire type 0)"},
    {"protos.MessageRecv", "12 0B 01 " NEG1, "", "="},
    {"protos.MessageRecv", "10 01 12 03 02 03 04 10 05", "", "12 05 01 02 03 04 05"},
    {"protos.MessageRecv", "12 01 80 01", "unexpected EOF"},
    {"protos.Key", "0A 01 FF 12 00 1A 01 31", "", "0A 01 FF 1A 01 31"},
    {"protos.Key", "00", "proto: Key: illegal tag 0 (wire type 0)"},
    {"protos.Key", "0E", "proto: wrong wireType = 6 for field Key"},
    {"protos.Key", "08 00", "proto: wrong wireType = 0 for field Key"},
    {"protos.ReportSub", "12 00", "", "="},
    {"protos.ReportSub", "08 00", "proto: wrong wireType = 0 for field UId"},
};

TEST(CommonDataWire, ByteExamples) {
  for (const auto& c : kCommonDataCases) CheckWire(c);
}

// The field `key` of the record `Key` keeps its name outside its data member.
TEST(CommonDataWire, KeyOfKeyAndNestedErrors) {
  Key k;
  k.Key_ = "a";
  EXPECT_EQ(k.GetKey(), "a");
  EXPECT_EQ(Hex(*k.Marshal()), "0A 01 61");
  SubTables t;
  EXPECT_FALSE(t.Unmarshal(Unhex("12 01 00")).ok());
  // The nested record is created before its bytes are read, so it exists even though decoding
  // failed. The assert stops the test here rather than let the next line dereference null.
  ASSERT_TRUE(t.Tables);
  // Tag 0 is refused before any field is stored, so the nested record would encode to nothing.
  EXPECT_EQ(t.Tables->Size(), 0);
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  EXPECT_TRUE(Key().Unmarshal(Unhex("0A " NEG1)) == ErrInvalidLengthCommonData);
  EXPECT_TRUE(SubTables().Unmarshal("\x18" + over) == ErrIntOverflowCommonData);
}

}  // namespace
}  // namespace wuzoim::protos
