// The vnode records' byte forms: decode an input, then the error text or the bytes it encodes to
// again ("=" for the input itself).

#include <gtest/gtest.h>

#include "quellnet/protos/register.h"
#include "quellnet/protos/vnode.rec.h"
#include "record/runtime/registry.h"
#include "record/test/wire_case.h"

namespace quellnet::protos {
namespace {

using record::test::Hex;
using record::test::Unhex;
using record::test::WireCase;

// The constructor is the hook through which a static object triggers registration.
struct Registered {
  Registered() { RegisterRecords(); }
};
// C++ builds a local static once, even with several threads calling, so repeated calls from the
// tests register nothing again.
void Register() { static Registered once; }

// The columns are record name, input, error text and re-encoding. Embedded records and plain bytes
// treat empty values differently: FindVnodeVO keeps 0A 00 and 12 00 because the records are
// present, while an empty Vid is dropped. Repeated fields keep empty entries too, since dropping
// one would change the count. For truncated input, 1A 05 41 promises five bytes and holds one, and
// a lone 10 is a tag without its value. The low three bits of 4E give wire type 6, which does not
// exist.
const WireCase kCases[] = {
    {"protos.Vnodeinfo", "", "", ""},
    {"protos.FindVnodeVO", "0A 00 12 00", "", "="},
    {"protos.Vnodeinfo", "10 01 10 07", "", "10 07"},  // the last Index wins
    {"protos.Vnodeinfo", "1A 01 AA 1A 00", "", ""},    // the last Vid wins; empty is not written
    {"protos.Vnodeinfo", "48 05 0A 01 AA", "", "0A 01 AA 48 05"},  // field 9 kept, written last
    {"protos.FindVnodeVO", "0A 03 0A 01 AA 0A 02 10 02", "", "0A 05 0A 01 AA 10 02"},
    {"protos.VnodeinfoS", "22 01 61 28 01 30 02 38 03", "", "="},
    {"protos.VnodeinfoRepeated", "0A 02 10 01 0A 02 10 02 0A 02 10 03", "", "="},
    {"protos.VnodeinfoSRepeated", "0A 00 0A 03 22 01 62", "", "="},
    {"protos.NodeAddrRepeated", "0A 03 0A 01 01 0A 00", "", "="},
    {"protos.Addr", "0A 02 01 02", "", "="},
    {"protos.Vnodeinfo", "0C", "proto: Vnodeinfo: wiretype end group for non-group"},
    {"protos.FindVnodeVO", "0C", "proto: FindVnodeVO: wiretype end group for non-group"},
    {"protos.Vnodeinfo", "00", "proto: Vnodeinfo: illegal tag 0 (wire type 0)"},
    {"protos.NodeAddrRepeated", "02", "proto: NodeAddrRepeated: illegal tag 0 (wire type 2)"},
    {"protos.Vnodeinfo", "12 00", "proto: wrong wireType = 2 for field Index"},
    {"protos.Vnodeinfo", "08 00", "proto: wrong wireType = 0 for field Nid"},
    {"protos.VnodeinfoS", "20 00", "proto: wrong wireType = 0 for field Addr"},
    {"protos.VnodeinfoS", "3A 00", "proto: wrong wireType = 2 for field WsPort"},
    {"protos.FindVnodeVO", "10 00", "proto: wrong wireType = 0 for field Target"},
    {"protos.VnodeinfoRepeated", "08 00", "proto: wrong wireType = 0 for field Vnodes"},
    {"protos.Vnodeinfo", "10 80 80 80 80 80 80 80 80 80 80 01", "proto: integer overflow"},
    {"protos.Vnodeinfo", "0A 80 80 80 80 80 80 80 80 80 01",
     "proto: negative length found during unmarshaling"},
    {"protos.Vnodeinfo", "1A 05 41", "unexpected EOF"},
    {"protos.Vnodeinfo", "10", "unexpected EOF"},
    {"protos.Vnodeinfo", "4E", "proto: illegal wireType 6"},
};

TEST(VnodeRecordsTest, ByteForms) {
  Register();
  for (const WireCase& c : kCases) record::test::RunWireCase(c);
}

TEST(VnodeRecordsTest, WorkedEncodingsAndRegistry) {
  Register();
  Vnodeinfo v;
  v.Nid = std::string(32, '\x11');
  v.Index = 1;
  v.Vid = std::string(32, '\x22');
  auto enc = v.Marshal();
  ASSERT_TRUE(enc);
  // Nid and Vid each take a tag, a length and 32 bytes, and Index takes two bytes: 34 + 2 + 34 =
  // 70.
  EXPECT_EQ(enc->size(), 70u);
  EXPECT_EQ(Hex(enc->substr(0, 2)), Hex(Unhex("0A 20")));
  // Offset 34 is the first byte after Nid. There stand Index as 10 01, then Vid's tag and its
  // length of 32.
  EXPECT_EQ(Hex(enc->substr(34, 4)), Hex(Unhex("10 01 1A 20")));

  FindVnodeVO pair;
  pair.Self.emplace() = v;
  EXPECT_EQ(*pair.Marshal(), Unhex("0A 46") + *enc);  // an absent Target is not written
  // Creating an empty Target is enough to have it written, as 12 00, so a reader can tell it from
  // an absent one.
  pair.Target.emplace();
  auto p = pair.Marshal();
  ASSERT_TRUE(p);
  // The total is two bytes of tag and length for Self, its 70 bytes (46 in hex), and two bytes for
  // Target.
  EXPECT_EQ(p->size(), 74u);
  EXPECT_EQ(*p, Unhex("0A 46") + *enc + Unhex("12 00"));

  Vnodeinfo empty;
  ASSERT_FALSE(empty.Unmarshal(Unhex("1A 00")));
  ASSERT_TRUE(empty.Vid.has_value());  // present, though empty
  EXPECT_EQ(*empty.Vid, "");

  v.Index = 0;
  // A zero Index is left out together with its tag, so the 70 bytes shrink by two.
  EXPECT_EQ(v.Marshal()->size(), 68u);

  // Occurrences of Self merge into one record.
  FindVnodeVO merged;
  ASSERT_FALSE(merged.Unmarshal(Unhex("0A 03 0A 01 AA 0A 02 10 05")));
  // The second occurrence carries only Index; Nid survives from the first because merging leaves
  // fields alone that the later bytes do not mention.
  EXPECT_EQ(merged.GetSelf().GetNid(), "\xAA");
  EXPECT_EQ(merged.GetSelf().GetIndex(), 5u);

  // The value runs to eleven bytes and overflows. The ten-byte length in the next check fits into
  // 64 bits but is negative when signed.
  EXPECT_EQ(Vnodeinfo().Unmarshal(Unhex("10 80 80 80 80 80 80 80 80 80 80 01")),
            ErrIntOverflowVnode);
  EXPECT_EQ(Vnodeinfo().Unmarshal(Unhex("0A 80 80 80 80 80 80 80 80 80 01")),
            ErrInvalidLengthVnode);
  EXPECT_EQ(ErrUnexpectedEndOfGroupVnode.Text(), "proto: unexpected end of group");
  // FindVnodeVO is the fourth record of its schema file, counted from zero.
  EXPECT_EQ(FindVnodeVO().Descriptor().second, std::vector<int>{3});
  for (const char* name :
       {"protos.Vnodeinfo", "protos.Addr", "protos.VnodeinfoS", "protos.FindVnodeVO",
        "protos.VnodeinfoRepeated", "protos.VnodeinfoSRepeated", "protos.NodeAddrRepeated"}) {
    EXPECT_NE(record::runtime::NewRecord(name), nullptr) << name;
  }
  EXPECT_TRUE(record::runtime::FindFile("vnode.proto"));
}

}  // namespace
}  // namespace quellnet::protos
