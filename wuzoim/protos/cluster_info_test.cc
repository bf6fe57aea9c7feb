/*
 * Checks how the cluster records decode and re-encode, first by table rows handed to CheckWire,
 * then by direct calls on the classes. A row holds a registry name, the input in hex, the expected
 * error text and, when decoding succeeds, the expected re-encoding, with "=" for bytes that come
 * back unchanged. The direct calls cover what a row cannot show: which error value comes back and
 * what a failed decode leaves behind.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/cluster_info.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// NEG1 is ten bytes long, so the packed run 01, NEG1, AC 02 has length 0D, from 1 + 10 + 2. The
// varint 85 80 80 80 10 is 2^32 + 5, and the 32-bit field keeps the 5.
const WireCase kClusterInfoCases[] = {
    {"protos.ClusterMasterId", "", "", ""},
    {"protos.ClusterMasterId", "08 " NEG1, "", "="},
    {"protos.ClusterMasterId", "08 85 80 80 80 10", "", "08 05"},
    {"protos.ClusterMasterId", "08 01 28 02 08 03 28 04", "", "08 03 28 04"},
    {"protos.ClusterMasterId", "4E", "proto: illegal wireType 6"},
    {"protos.ClusterMasterId", "0E", "proto: wrong wireType = 6 for field Vid"},
    {"protos.ClusterPushNodesReq", "0A 0D 01 " NEG1 " AC 02", "", "="},
    {"protos.ClusterPushNodesReq", "08 01 08 " NEG1 " 08 AC 02", "", "0A 0D 01 " NEG1 " AC 02"},
    {"protos.ClusterPushNodesReq", "08 01 0A 03 02 03 04 08 05", "", "0A 05 01 02 03 04 05"},
    {"protos.ClusterPushNodesReq", "09", "proto: wrong wireType = 1 for field Vids"},
    // A number that runs past the end of its packed run is cut off, not read on.
    {"protos.ClusterPushNodesReq", "0A 01 80 01", "unexpected EOF"},
    {"protos.ClusterPushNodesReq", "0A 02 01 80 08 01", "unexpected EOF"},
    {"protos.BeenPushNodeRes", "10 01 18 AC 02", "", "="},
    {"protos.BeenPushNodeRes", "10 02", "", "10 01"},
    {"protos.BeenPushNodeRes", "10 00", "", ""},
    {"protos.BeenPushNodeRes", "12 00", "proto: wrong wireType = 2 for field Res"},
    {"protos.BeenPushNodeRes", "0C", "proto: BeenPushNodeRes: wiretype end group for non-group"},
    {"protos.PushNodes", "08 07 1A 00 1A 01 61", "", "="},
    {"protos.PushNodes", "1A 02 FF FE", "", "="},
    {"protos.PushNodes", "00", "proto: PushNodes: illegal tag 0 (wire type 0)"},
    {"protos.PushNodes", "1A 05 61", "unexpected EOF"},
    {"protos.PingPongData", "0A 00", "", "="},
    {"protos.PingPongData", "0A 04 08 01 18 05", "", "="},
    {"protos.PingPongData", "08 00", "proto: wrong wireType = 0 for field MasterIds"},
    {"protos.PingPongData", "0A 01 00", "proto: ClusterMasterId: illegal tag 0 (wire type 0)"},
    {"protos.ClusterPushNodesRes", "0A 00 0A 02 08 01", "", "="},
    {"protos.BeenPushNodeReq", "0A 02 10 05", "", "="},
    {"protos.BeenPushNodeInfo", "48 05 08 01", "", "08 01 48 05"},
    {"protos.BeenPushNodeInfo", "A3 01 08 01 0B 0C A4 01", "", "="},
};

TEST(ClusterInfoWire, ByteExamples) {
  for (const auto& c : kClusterInfoCases) CheckWire(c);
}

TEST(ClusterInfoWire, ErrorValuesAndEntriesLeftInPlace) {
  // Ten continuation bytes put the eleventh at shift 70, beyond the 64 bits a varint may fill.
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  EXPECT_TRUE(PushNodes().Unmarshal(Unhex("1A " NEG1)) == ErrInvalidLengthClusterInfo);
  EXPECT_TRUE(ClusterMasterId().Unmarshal("\x10" + over) == ErrIntOverflowClusterInfo);
  // Called directly, since a record's own Unmarshal answers a stray end-group tag with the text in
  // the BeenPushNodeRes 0C row.
  EXPECT_TRUE(skipClusterInfo(record::runtime::AsBytes(Unhex("0C"))).error() ==
              ErrUnexpectedEndOfGroupClusterInfo);
  PingPongData p;
  EXPECT_FALSE(p.Unmarshal(Unhex("0A 01 00")).ok());
  // The entry joins the list before its bytes are decoded, so a failed decode does not leave the
  // record untouched.
  EXPECT_EQ(p.GetMasterIds().size(), 1u);
}

}  // namespace
}  // namespace wuzoim::protos
