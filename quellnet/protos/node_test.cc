// The node, proxy and search records' byte forms: decode an input, then the error text or the
// bytes it encodes to again ("=" for the input itself).

#include <gtest/gtest.h>

#include "quellnet/protos/node.rec.h"
#include "quellnet/protos/proxyinfo.rec.h"
#include "quellnet/protos/register.h"
#include "quellnet/protos/searchnodeinfo.rec.h"
#include "record/runtime/registry.h"
#include "record/test/wire_case.h"

namespace quellnet::protos {
namespace {

using record::test::Hex;
using record::test::WireCase;

// Creating one object performs the whole registration; the object itself holds nothing.
struct Registered {
  Registered() { RegisterRecords(); }
};
// Later calls find the static already built and do nothing, which lets each test begin with this
// call.
void Register() { static Registered once; }

// 32-bit fields keep the low bits: 2^32 + 5 becomes 5, and 2^32 becomes 0, which is then not
// written. Node's field 2 reads a 2 and writes back 1. Two occurrences of the embedded field 1
// merge, so lengths 02 and 03 become one of 05 with its fields in number order. An embedded record
// that is present but empty stays as 0A 00, while ShareKey's empty field 3 disappears. The bytes
// 7B and 7C open and close a group numbered 15, which is kept whole as an unknown field.
const WireCase kCases[] = {
    {"protos.NodeRepeated", "10 01 18 01", "", "="},
    {"protos.Node", "0A 00", "", "="},
    {"protos.Node", "", "", ""},
    {"protos.NodeSyncInfo", "20 " NEG1, "", "="},
    {"protos.Node", "20 85 80 80 80 10", "", "20 05"},  // TcpPort 2^32 + 5
    {"protos.IdInfo", "20 80 80 80 80 10", "", ""},     // V 2^32
    {"protos.Node", "10 02", "", "10 01"},
    {"protos.Node", "0A 02 20 01 0A 03 0A 01 55", "", "0A 05 0A 01 55 20 01"},
    {"protos.NodeRepeated", "10 01 10 02", "", "10 02"},
    {"protos.NodeSyncMessage", "0A 00 0A 02 10 01 0A 00", "", "="},
    {"protos.ProxyInfo", "20 03 28 07", "", "="},
    {"protos.Node", "7B 08 01 7C", "", "="},
    {"protos.Node", "1A 01 FF", "", "="},
    {"protos.ShareKey", "0A 02 20 01 12 01 AA 1A 00", "", "0A 02 20 01 12 01 AA"},
    {"protos.SearchNodeInfo", "0A 01 01 12 01 02 1A 01 03", "", "="},
    {"protos.ProxyRepeated", "0A 05 0A 01 AB 20 01", "", "="},
    {"protos.ProxyInfo", "08 01", "proto: wrong wireType = 0 for field Id"},
    {"protos.Node", "00", "proto: Node: illegal tag 0 (wire type 0)"},
    {"protos.Node", "0C", "proto: Node: wiretype end group for non-group"},
    {"protos.NodeSyncInfo", "0C", "proto: NodeSyncInfo: wiretype end group for non-group"},
    {"protos.NodeSyncInfo", "22 00", "proto: wrong wireType = 2 for field Type"},
    {"protos.ShareKey", "10 00", "proto: wrong wireType = 0 for field A_DH_PUK"},
    {"protos.ShareKey", "08 00", "proto: wrong wireType = 0 for field Idinfo"},
    {"protos.ProxyRepeated", "08 00", "proto: wrong wireType = 0 for field Proxys"},
    {"protos.NodeSyncMessage", "08 00", "proto: wrong wireType = 0 for field Data"},
    {"protos.Node", "7F", "proto: illegal wireType 7"},
    {"protos.Node", "1A 05 41", "unexpected EOF"},
    {"protos.Node", "10 80", "unexpected EOF"},
    {"protos.NodeRepeated", "10 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
    {"protos.Node", "1A 80 80 80 80 80 80 80 80 80 01",
     "proto: negative length found during unmarshaling"},
};

TEST(NodeRecordsTest, ByteForms) {
  Register();
  for (const WireCase& c : kCases) record::test::RunWireCase(c);
}

TEST(NodeRecordsTest, EncodingsAndMerges) {
  Register();
  NodeSyncInfo sync;
  sync.Type = -1;
  auto enc = sync.Marshal();
  ASSERT_TRUE(enc);
  // A negative value is extended to 64 bits before encoding, so -1 takes ten varint bytes, and the
  // tag makes eleven.
  EXPECT_EQ(enc->size(), 11u);
  NodeSyncInfo back;
  ASSERT_FALSE(back.Unmarshal(*enc));
  EXPECT_EQ(back.GetType(), -1);

  ProxyInfo p;
  ASSERT_FALSE(p.Unmarshal(record::test::Unhex("20 03 28 07")));
  EXPECT_EQ(p.GetVersion(), 3);
  p.Id = std::string("\xAB");
  // Id is set last but written first, because output follows field numbers and not the order of
  // assignment.
  EXPECT_EQ(Hex(*p.Marshal()), Hex(record::test::Unhex("0A 01 AB 20 03 28 07")));

  NodeSyncMessage two;
  two.Data.resize(2);
  NodeSyncMessage one;
  one.Data.resize(1);
  // Unmarshal adds to what the record already holds: two entries plus the one decoded make three.
  // A record reused for a fresh message would therefore keep its old entries.
  ASSERT_FALSE(two.Unmarshal(*one.Marshal()));
  EXPECT_EQ(two.GetData().size(), 3u);

  // An error inside the embedded identity is the node file's own value.
  ShareKey k;
  // The length 0C covers the tag 20 and an eleven-byte varint, one byte longer than a 64-bit value
  // can need.
  EXPECT_EQ(k.Unmarshal(record::test::Unhex("0A 0C 20 80 80 80 80 80 80 80 80 80 80 01")),
            ErrIntOverflowNode);
  EXPECT_EQ(Node().Unmarshal(record::test::Unhex("10 80 80 80 80 80 80 80 80 80 80 01")),
            ErrIntOverflowNode);
  EXPECT_EQ(ProxyInfo().Unmarshal(record::test::Unhex("20 80 80 80 80 80 80 80 80 80 80 01")),
            ErrIntOverflowProxyinfo);
  // The ten-byte length sets bit 63 and so reads as negative. It has to be refused before it is
  // used to advance through the input.
  EXPECT_EQ(SearchNodeInfo().Unmarshal(record::test::Unhex("0A 80 80 80 80 80 80 80 80 80 01")),
            ErrInvalidLengthSearchnodeinfo);
  // Callers can compare error values to learn which schema file's decoder failed, so the values
  // must stay distinct between files.
  EXPECT_NE(ErrIntOverflowNode, ErrIntOverflowProxyinfo);
  // No row of the table ends in this error, so its text is checked on the value itself.
  EXPECT_EQ(ErrUnexpectedEndOfGroupNode.Text(), "proto: unexpected end of group");
  EXPECT_EQ(ErrInvalidLengthProxyinfo.Text(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrIntOverflowSearchnodeinfo.Text(), "proto: integer overflow");
}

TEST(NodeRecordsTest, DescriptorIndexesAndRegistry) {
  Register();
  // Indexes start at zero within each schema file, so Node is the second record of its file and
  // NodeSyncMessage the fifth. ProxyInfo and ShareKey can share index 1 because they belong to
  // different files.
  EXPECT_EQ(Node().Descriptor().second, std::vector<int>{1});
  EXPECT_EQ(NodeSyncMessage().Descriptor().second, std::vector<int>{4});
  EXPECT_EQ(ProxyInfo().Descriptor().second, std::vector<int>{1});
  EXPECT_EQ(ShareKey().Descriptor().second, std::vector<int>{1});
  for (const char* name : {"protos.NodeRepeated", "protos.IdInfo", "protos.NodeSyncInfo",
                           "protos.ProxyRepeated", "protos.SearchNodeInfo", "protos.ShareKey"}) {
    // The streamed name shows which record is missing when the check fails.
    EXPECT_NE(record::runtime::NewRecord(name), nullptr) << name;
  }
  for (const char* file : {"node.proto", "proxyinfo.proto", "searchnodeinfo.proto"}) {
    EXPECT_TRUE(record::runtime::FindFile(file)) << file;
  }
}

}  // namespace
}  // namespace quellnet::protos
