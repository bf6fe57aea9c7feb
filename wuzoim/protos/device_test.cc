/*
 * Checks how the device records decode and re-encode their bytes. Each table row gives CheckWire a
 * record name, input bytes in hex, the expected error text and the bytes expected back, where =
 * stands for the input itself. The second test covers what a row cannot show: which error value
 * comes back and what a failed decode leaves in the record.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/device.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// Unknown fields are kept but written after the known ones: in 68 05 60 07 field 13 is unknown, so
// field 12 comes out first. Field numbers are cut to 32 bits: the tag 8A 80 80 80 80 01 is 2^35 +
// 10, whose field number 2^32 + 1 becomes 1, hence 0A on output.
const WireCase kDeviceCases[] = {
    {"protos.deviceProxy", "", "", ""},
    {"protos.deviceProxy", "20 01", "", "="},
    {"protos.deviceProxy", "20 02", "", "20 01"},
    {"protos.deviceProxy", "28 01 28 02", "", "28 02"},
    {"protos.deviceProxy", "0A 02 FF 00", "", "="},
    {"protos.deviceProxy", "68 05 60 07", "", "60 07 68 05"},
    {"protos.deviceProxy", "A3 01 08 01 AC 01", "", "="},
    {"protos.deviceProxy", "22 00", "proto: wrong wireType = 2 for field IsOnline"},
    {"protos.deviceProxy", "08 00", "proto: wrong wireType = 0 for field Addr"},
    {"protos.deviceProxy", "6E", "proto: illegal wireType 6"},
    {"protos.deviceProxy", "0E", "proto: wrong wireType = 6 for field Addr"},
    {"protos.deviceProxy", "8A 80 80 80 80 01 01 61", "", "0A 01 61"},
    {"protos.deviceProxy", "82 80 80 80 80 01", "proto: deviceProxy: illegal tag 0 (wire type 2)"},
    {"protos.deviceProxy", "0A 05 61", "unexpected EOF"},
    {"protos.deviceNoticeConfig", "18 01 20 01 28 01 30 01 38 01 40 01", "", "="},
    {"protos.deviceNoticeConfig", "0C",
     "proto: deviceNoticeConfig: wiretype end group for non-group"},
    {"protos.deviceData", "38 " NEG1, "", "="},
    {"protos.deviceData", "38 85 80 80 80 10", "", "38 05"},
    {"protos.deviceData", "00", "proto: deviceData: illegal tag 0 (wire type 0)"},
    {"protos.deviceProxyList", "2A 00 2A 01 67", "", "="},
    {"protos.deviceProxyList", "1A 01 00", "proto: deviceProxy: illegal tag 0 (wire type 0)"},
    {"protos.bindDeviceProxy", "12 00", "", "="},
    {"protos.bindDeviceProxy", "0A 01 61 12 02 20 01", "", "="},
    {"protos.bindDeviceProxy", "12 03 0A 01 61 12 03 4A 01 62", "", "12 06 0A 01 61 4A 01 62"},
    {"protos.deviceDataList", "12 00", "", "="},
};

TEST(DeviceWire, ByteExamples) {
  for (const auto& c : kDeviceCases) CheckWire(c);
}

TEST(DeviceWire, ErrorValuesAndEntriesLeftInPlace) {
  // Eleven bytes, one more than the longest 64-bit varint.
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  EXPECT_TRUE(DeviceProxy().Unmarshal(Unhex("0A " NEG1)) == ErrInvalidLengthDevice);
  EXPECT_TRUE(DeviceProxy().Unmarshal("\x28" + over) == ErrIntOverflowDevice);
  DeviceProxyList l;
  EXPECT_FALSE(l.Unmarshal(Unhex("1A 01 00")).ok());
  // The entry that failed to decode stays in the list.
  EXPECT_EQ(l.GetList().size(), 1u);
  EXPECT_EQ(DeviceProxy().TypeName(), "protos.deviceProxy");
  // With no proxy set, the chained getters still give defaults.
  EXPECT_FALSE(BindDeviceProxy().GetProxy().GetIsOnline());
}

}  // namespace
}  // namespace wuzoim::protos
