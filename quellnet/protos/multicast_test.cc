// The multicast records' byte forms and error texts.

#include <gtest/gtest.h>

#include "quellnet/protos/message_multicast.rec.h"
#include "quellnet/protos/multicastmsg.rec.h"
#include "quellnet/protos/register.h"
#include "record/runtime/registry.h"
#include "record/test/wire_case.h"

namespace quellnet::protos {
namespace {

using record::test::Hex;
using record::test::Unhex;
using record::test::WireCase;

// Registration happens in the constructor, so it runs whenever an object of this type is created.
struct Registered {
  Registered() { RegisterRecords(); }
};
// The local static is built on the first call only, so every test can call this and the tests may
// run in any order or alone.
void Register() { static Registered once; }

// Each row holds the record name, the input in hex, the expected error text and the expected
// re-encoding, where "=" stands for the input itself. A tag byte is the field number times 8 plus
// the wire type: 0A is field 1 with type 2, 10 is field 2 with type 0. Ten 80 bytes and a 01 make
// an eleven-byte varint, too long for 64 bits. Nine 80 bytes and a 01 fit but set bit 63, which
// makes a length negative.
const WireCase kCases[] = {
    {"protos.MessageMulticast", "", "", ""},
    {"protos.MessageMulticast", "0A 02 01 02", "", "="},
    {"protos.MessageMulticast", "12 01 BB 0A 01 AA", "", "0A 01 AA 12 01 BB"},  // Head first
    {"protos.MessageMulticast", "0A 00 12 00", "", ""},  // empty values are not written
    {"protos.MessageMulticast", "1A 01 41", "", "="},    // kept, written after Head and Body
    {"protos.MessageMulticast", "1A 01 41 0A 01 AA", "", "0A 01 AA 1A 01 41"},
    {"protos.MulticastMsg", "0A 06 0A 01 AB 12 01 6D 10 05", "", "="},
    {"protos.MulticastMsg", "0A 00 0A 00", "", "="},  // two empty entries, each kept
    {"protos.MulticastMsg", "1A 01 61 10 07 10 09", "", "10 09 1A 01 61"},  // the last MsgID wins
    {"protos.NodeInfo", "12 01 6D 0A 01 AB", "", "0A 01 AB 12 01 6D"},
    {"protos.MessageMulticast", "08 01", "proto: wrong wireType = 0 for field Head"},
    {"protos.MessageMulticast", "10 01", "proto: wrong wireType = 0 for field Body"},
    {"protos.MessageMulticast", "0C", "proto: MessageMulticast: wiretype end group for non-group"},
    {"protos.MessageMulticast", "00", "proto: MessageMulticast: illegal tag 0 (wire type 0)"},
    {"protos.MulticastMsg", "0C", "proto: MulticastMsg: wiretype end group for non-group"},
    {"protos.MulticastMsg", "02", "proto: MulticastMsg: illegal tag 0 (wire type 2)"},
    {"protos.MulticastMsg", "08 00", "proto: wrong wireType = 0 for field Nodes"},
    {"protos.MulticastMsg", "12 00", "proto: wrong wireType = 2 for field MsgID"},
    {"protos.MulticastMsg", "18 00", "proto: wrong wireType = 0 for field Content"},
    {"protos.NodeInfo", "0C", "proto: NodeInfo: wiretype end group for non-group"},
    {"protos.NodeInfo", "08 00", "proto: wrong wireType = 0 for field Id"},
    {"protos.NodeInfo", "10 00", "proto: wrong wireType = 0 for field MachineID"},
    // A NodeInfo inside a MulticastMsg reports with its own name.
    {"protos.MulticastMsg", "0A 02 08 00", "proto: wrong wireType = 0 for field Id"},
    {"protos.MulticastMsg", "10 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
    {"protos.MessageMulticast", "0A 80 80 80 80 80 80 80 80 80 01",
     "proto: negative length found during unmarshaling"},
    {"protos.MessageMulticast", "0A 05 41", "unexpected EOF"},
    {"protos.MessageMulticast", "4E", "proto: illegal wireType 6"},
};

TEST(MulticastRecordsTest, ByteForms) {
  // The rows name their records by string, so the records must be registered before the first row
  // runs.
  Register();
  for (const WireCase& c : kCases) record::test::RunWireCase(c);
}

TEST(MulticastRecordsTest, WorkedEncodings) {
  MulticastMsg m;
  NodeInfo& n = m.Nodes.emplace_back();
  n.Id = "\xAB";
  n.MachineID = "m";
  m.MsgID = 5;
  // The NodeInfo takes six bytes, 0A 01 AB and 12 01 6D, hence the 06 after the outer tag; 10 05
  // is MsgID.
  EXPECT_EQ(Hex(*m.Marshal()), Hex(Unhex("0A 06 0A 01 AB 12 01 6D 10 05")));

  MulticastMsg two;
  ASSERT_FALSE(two.Unmarshal(Unhex("0A 00 0A 00")));
  ASSERT_EQ(two.GetNodes().size(), 2u);
  // The field itself tells absent from empty, while the getter on the next line gives an empty
  // string for an absent value.
  EXPECT_FALSE(two.GetNodes()[0].Id.has_value());
  EXPECT_EQ(two.GetNodes()[1].GetMachineID(), "");

  MessageMulticast kept;
  ASSERT_FALSE(kept.Unmarshal(Unhex("1A 01 41")));
  ASSERT_TRUE(kept.unrecognized.has_value());
  // The kept bytes include the tag and the length, so they can be written back unchanged without
  // knowing the field.
  EXPECT_EQ(*kept.unrecognized, Unhex("1A 01 41"));
  kept.Head = "\x01";
  kept.Body = "\x02";
  // Fields set after decoding are still written ahead of the kept bytes.
  EXPECT_EQ(Hex(*kept.Marshal()), Hex(Unhex("0A 01 01 12 01 02 1A 01 41")));

  // Head and Body are opaque bytes: they come back exactly as stored, whatever their size.
  MessageMulticast big;
  std::string head(5 << 20, '\0');
  // The product repeats every 256 bytes; the shifted term adds one per 8192 bytes, so neighbouring
  // blocks of that size differ and a swap of the two would show.
  for (size_t i = 0; i < head.size(); i++) head[i] = static_cast<char>(i * 131 + (i >> 13));
  big.Head = head;
  // As a message of its own this value is refused, as a row above shows, so the test would fail if
  // Body were parsed instead of copied.
  big.Body = Unhex("08 01");
  auto enc = big.Marshal();
  ASSERT_TRUE(enc);
  // Size has to agree with the number of bytes Marshal really writes.
  EXPECT_EQ(static_cast<int64_t>(enc->size()), big.Size());
  MessageMulticast back;
  ASSERT_FALSE(back.Unmarshal(*enc));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of data.
  EXPECT_TRUE(back.GetHead() == head);
  EXPECT_EQ(back.GetBody(), Unhex("08 01"));
}

TEST(MulticastRecordsTest, ErrorValuesAndRegistry) {
  Register();
  EXPECT_EQ(MulticastMsg().Unmarshal(Unhex("10 80 80 80 80 80 80 80 80 80 80 01")),
            ErrIntOverflowMulticastmsg);
  EXPECT_EQ(NodeInfo().Unmarshal(Unhex("0A 80 80 80 80 80 80 80 80 80 01")),
            ErrInvalidLengthMulticastmsg);
  // The outer length 0B covers the inner tag and its ten-byte length. The nested failure comes out
  // as the same error value that a NodeInfo decoded alone gives.
  EXPECT_EQ(MulticastMsg().Unmarshal(Unhex("0A 0B 0A 80 80 80 80 80 80 80 80 80 01")),
            ErrInvalidLengthMulticastmsg);
  EXPECT_EQ(MessageMulticast().Unmarshal(Unhex("0A 80 80 80 80 80 80 80 80 80 01")),
            ErrInvalidLengthMessageMulticast);
  // Here the overlong varint is the tag itself, not a field's value.
  EXPECT_EQ(MessageMulticast().Unmarshal(Unhex("80 80 80 80 80 80 80 80 80 80 01")),
            ErrIntOverflowMessageMulticast);
  EXPECT_EQ(ErrUnexpectedEndOfGroupMessageMulticast.Text(), "proto: unexpected end of group");
  EXPECT_EQ(ErrUnexpectedEndOfGroupMulticastmsg.Text(), "proto: unexpected end of group");
  // Each schema file has its own error values, so a comparison by value also tells which file's
  // decoder refused the input.
  EXPECT_NE(ErrInvalidLengthMulticastmsg, ErrInvalidLengthMessageMulticast);
  // The index counts within one schema file. MessageMulticast and MulticastMsg are both first in
  // their own file, and NodeInfo comes second after MulticastMsg.
  EXPECT_EQ(MessageMulticast().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(MulticastMsg().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(NodeInfo().Descriptor().second, std::vector<int>{1});
  for (const char* name : {"protos.MessageMulticast", "protos.MulticastMsg", "protos.NodeInfo"}) {
    EXPECT_NE(record::runtime::NewRecord(name), nullptr) << name;
  }
  EXPECT_TRUE(record::runtime::FindFile("message_multicast.proto"));
  EXPECT_TRUE(record::runtime::FindFile("multicastmsg.proto"));
}

}  // namespace
}  // namespace quellnet::protos
