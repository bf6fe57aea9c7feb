/*
 * Checks the byte form of the two group raft records by running each table row through CheckWire,
 * which compares either the decode error or the re-encoded bytes.
 */
#include <gtest/gtest.h>

#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

// The value 80 80 80 80 10 is 2^32; its low 32 bits are zero, so the field is left out on output.
// Field 5 is unknown to GroupRaftNode: 28 07 moves behind field 1, and the empty group 2B 2C is
// kept, but a further 2C closes nothing and is refused.
const WireCase kGroupRaftCases[] = {
    {"protos.GroupRaftNode", "", "", ""},
    {"protos.GroupLeader", "", "", ""},
    {"protos.GroupRaftNode", "20 FF FF FF FF FF FF FF FF FF 01", "", "="},
    {"protos.GroupRaftNode", "20 80 80 80 80 10", "", ""},
    {"protos.GroupRaftNode", "08 01", "proto: wrong wireType = 0 for field Group_ID"},
    {"protos.GroupLeader", "0A 00", "", ""},
    {"protos.GroupRaftNode", "28 07 0A 01 01", "", "0A 01 01 28 07"},
    {"protos.GroupLeader", "0C", "proto: GroupLeader: wiretype end group for non-group"},
    {"protos.GroupLeader", "00", "proto: GroupLeader: illegal tag 0 (wire type 0)"},
    {"protos.GroupLeader", "10 00", "proto: wrong wireType = 0 for field LeaderLogicId"},
    {"protos.GroupRaftNode", "2B 2C", "", "="},
    {"protos.GroupRaftNode", "2C", "proto: GroupRaftNode: wiretype end group for non-group"},
    {"protos.GroupRaftNode", "2B 2C 2C", "proto: GroupRaftNode: wiretype end group for non-group"},
};

TEST(GroupRaftWire, ByteExamples) {
  for (const auto& c : kGroupRaftCases) CheckWire(c);
}

}  // namespace
}  // namespace wuzoim::protos
