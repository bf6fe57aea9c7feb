/*
 * Checks the message records against hand-written wire bytes, in both directions. The encoding
 * tests compare whole byte strings, the decoding tests feed in good and broken input, and the rest
 * cover merging, buffers, the text form and the type registry. Byte lists are mostly decimal, and
 * a field's key is its number times 8 plus its wire type: 0 for a varint, 2 for length-prefixed
 * data, 3 and 4 for the start and end of a group.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quellnet/protos/message.rec.h"
#include "quellnet/protos/register.h"
#include "record/runtime/registry.h"
#include "record/runtime/wire.h"

namespace quellnet::protos {
namespace {

using platform::error::Error;

// Takes ints so that values above 127, such as 172, can be listed without a narrowing error where
// char is signed; the cast keeps the low eight bits.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// Each encoding made through this helper also has its length checked against Size(), so the two
// computations cannot drift apart unnoticed.
template <class T>
std::string Encode(const T& m) {
  auto r = m.Marshal();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(static_cast<int64_t>(r->size()), m.Size());
  return *r;
}

TEST(MessageTest, EncodesTheWorkedExamples) {
  Message empty;
  empty.Head.emplace();
  empty.Body.emplace();
  // A nested record that is present but empty is still written, as its key and a zero length: 10
  // is field 1, 18 is field 2.
  EXPECT_EQ(Encode(empty), Bytes({10, 0, 18, 0}));

  Message headOnly;
  headOnly.Head.emplace();
  EXPECT_EQ(Encode(headOnly), Bytes({10, 0}));

  Message none;
  none.DataPlus = "";
  EXPECT_EQ(Encode(none), "");
  EXPECT_EQ(none.Size(), 0);

  MessageHead h;
  h.OneByOne = true;
  EXPECT_EQ(Encode(h), Bytes({88, 1}));
  h = {};
  h.SenderMachineID = "a";
  EXPECT_EQ(Encode(h), Bytes({98, 1, 97}));
  h = {};
  h.Accurate = true;
  EXPECT_EQ(Encode(h), Bytes({56, 1}));
  h.Accurate = false;
  EXPECT_EQ(Encode(h), "");

  MessageBody b;
  b.MessageId = 1;
  EXPECT_EQ(Encode(b), Bytes({8, 1}));
  EXPECT_EQ(b.Size(), 2);
  b.MessageId = 300;
  // 300 does not fit in seven bits: the low seven are 44, sent as 44 + 128 = 172 to mark that more
  // follows, then 300 >> 7 = 2.
  EXPECT_EQ(Encode(b), Bytes({8, 172, 2}));
}

TEST(MessageTest, EveryFieldRoundTripsInNumberOrder) {
  Message m;
  MessageHead& h = m.Head.emplace();
  h.RecvId = "r";
  h.RecvSuperId = "rs";
  h.RecvVnode = "rv";
  h.Sender = "s";
  h.SenderSuperId = "ss";
  h.SenderVnode = "sv";
  h.Accurate = true;
  h.RecvProxyId = "rp";
  h.SenderProxyId = "sp";
  h.SearchVnodeEndId = "se";
  h.OneByOne = true;
  h.SenderMachineID = "sm";
  h.RecvMachineID = "rm";
  MessageBody& b = m.Body.emplace();
  b.MessageId = 1;
  b.CreateTime = 2;
  b.ReplyTime = 3;
  b.Hash = "h";
  b.ReplyHash = "rh";
  b.SendRand = 6;
  b.RecvRand = 7;
  // Long enough that its length, and that of Body around it, takes more than one varint byte.
  b.Content = std::string(1024, 'c');
  m.DataPlus = "dp";
  std::string wire = Encode(m);

  // Keys of the head stand in ascending order.
  std::vector<int> keys;
  // wire[0] is the key of Head and wire[1] its length, which fits in one byte as long as the head
  // stays below 128 bytes; here it has 46.
  std::string head = wire.substr(2, static_cast<unsigned char>(wire[1]));
  for (size_t i = 0; i < head.size();) {
    int key = static_cast<unsigned char>(head[i]);
    keys.push_back(key);
    // A varint field here is a key and one value byte; the others are a key, a length byte and the
    // payload. Longer values or field numbers above 15 would break this walk.
    i += (key & 7) == 0 ? 2 : 2 + static_cast<unsigned char>(head[i + 1]);
  }
  EXPECT_EQ(keys, (std::vector<int>{10, 18, 26, 34, 42, 50, 56, 66, 74, 82, 88, 98, 106}));

  Message back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(Encode(back), wire);
  EXPECT_EQ(back.GetHead().GetRecvMachineID(), "rm");
  EXPECT_EQ(back.GetBody().GetContent().size(), 1024u);
  EXPECT_EQ(back.GetDataPlus(), "dp");
}

TEST(MessageTest, RetainsUnknownFieldsAfterTheDeclaredOnes) {
  // Field 4 (unknown) between Head and DataPlus comes back after DataPlus.
  std::string in = Bytes({10, 0, 34, 1, 120, 26, 1, 100});
  Message m;
  ASSERT_FALSE(m.Unmarshal(in));
  ASSERT_TRUE(m.unrecognized.has_value());
  EXPECT_EQ(*m.unrecognized, Bytes({34, 1, 120}));
  EXPECT_EQ(Encode(m), Bytes({10, 0, 26, 1, 100, 34, 1, 120}));

  // Decoding twice doubles the retained bytes, scalars stay.
  ASSERT_FALSE(m.Unmarshal(in));
  // Unmarshal adds to what the record already holds instead of clearing it, so the unknown field
  // is kept a second time.
  EXPECT_EQ(*m.unrecognized, Bytes({34, 1, 120, 34, 1, 120}));
  EXPECT_EQ(m.GetDataPlus(), "d");

  m.HookDiscardUnknown();
  EXPECT_FALSE(m.unrecognized.has_value());
}

TEST(MessageTest, DecodeErrors) {
  struct Case {
    std::string in;
    std::string text;
    const Error* value;  // identity, when the error is a fixed value
  };
  // The ten-byte length after 26 has just bit 63 set, which is negative as a signed 64-bit number,
  // while the run of ten 255s still announces another byte, more than 64 bits can need. In the
  // nested cases, 10 and 18 open Head and Body, and the error comes from the bytes inside.
  const std::vector<Case> cases = {
      {Bytes({0}), "proto: Message: illegal tag 0 (wire type 0)", nullptr},
      {Bytes({12}), "proto: Message: wiretype end group for non-group", nullptr},
      {Bytes({16, 0}), "proto: wrong wireType = 0 for field Body", nullptr},
      {Bytes({38}), "proto: illegal wireType 6", nullptr},
      {Bytes({26, 128, 128, 128, 128, 128, 128, 128, 128, 128, 1}),
       "proto: negative length found during unmarshaling", &ErrInvalidLengthMessage},
      {Bytes({255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 1}), "proto: integer overflow",
       &ErrIntOverflowMessage},
      {Bytes({26, 5, 1}), "unexpected EOF", &record::runtime::ErrUnexpectedEOF},
      // An unknown group closed without being opened, and one left open.
      {Bytes({36}), "proto: Message: wiretype end group for non-group", nullptr},
      {Bytes({35, 8, 1}), "unexpected EOF", &record::runtime::ErrUnexpectedEOF},
      // Errors of a nested record come back unchanged.
      {Bytes({10, 2, 58, 0}), "proto: wrong wireType = 2 for field Accurate", nullptr},
      {Bytes({18, 1, 0}), "proto: MessageBody: illegal tag 0 (wire type 0)", nullptr},
  };
  for (const Case& c : cases) {
    Message m;
    Error err = m.Unmarshal(c.in);
    EXPECT_EQ(err.Text(), c.text) << testing::PrintToString(c.in);
    if (c.value) {
      EXPECT_TRUE(err == *c.value) << c.text;
    }
  }
  MessageHead h;
  EXPECT_EQ(h.Unmarshal(Bytes({58, 0})).Text(), "proto: wrong wireType = 2 for field Accurate");
  MessageBody b;
  EXPECT_TRUE(b.Unmarshal(Bytes({8})) == record::runtime::ErrUnexpectedEOF);
}

TEST(MessageTest, DecodingMergesNestedRecords) {
  Message m;
  ASSERT_FALSE(m.Unmarshal(Bytes({10, 0})));
  ASSERT_TRUE(m.Head);
  EXPECT_EQ(m.Head->Size(), 0);

  // Two Body fields: MessageId from the first, Content from the second, a later CreateTime wins.
  ASSERT_FALSE(m.Unmarshal(Bytes({18, 4, 8, 5, 16, 1, 18, 5, 66, 1, 120, 16, 2})));
  EXPECT_EQ(m.GetBody().GetMessageId(), 5u);
  EXPECT_EQ(m.GetBody().GetContent(), "x");
  EXPECT_EQ(m.GetBody().GetCreateTime(), 2u);

  // A present empty byte string decodes as present; the generic entry resets first.
  MessageBody b;
  ASSERT_FALSE(b.Unmarshal(Bytes({34, 0})));
  EXPECT_TRUE(b.Hash.has_value());
  ASSERT_FALSE(record::runtime::Unmarshal(Bytes({8, 9}), b));
  EXPECT_FALSE(b.Hash.has_value());
  EXPECT_EQ(b.MessageId, 9u);

  // A varint cut off by the end of input leaves the bits read so far.
  MessageBody cut;
  EXPECT_TRUE(cut.Unmarshal(Bytes({8, 0xff})) == record::runtime::ErrUnexpectedEOF);
  // 0xff carries seven value bits and a mark that more follows, so 127 remains when the next byte
  // is missing.
  EXPECT_EQ(cut.MessageId, 0x7fu);
}

TEST(MessageTest, GettersOfAbsentRecordsGiveZeroValues) {
  Message m;
  EXPECT_EQ(m.GetHead().GetRecvId(), "");
  EXPECT_FALSE(m.GetHead().GetAccurate());
  EXPECT_EQ(m.GetBody().GetMessageId(), 0u);
  EXPECT_EQ(record::runtime::Size<Message>(nullptr), 0);
  EXPECT_EQ(record::runtime::String<Message>(nullptr), "<nil>");
}

TEST(MessageTest, BuffersAreChecked) {
  MessageBody b;
  b.MessageId = 300;
  std::vector<uint8_t> buf(5, 0xee);
  auto n = b.MarshalTo(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(buf, (std::vector<uint8_t>{8, 172, 2, 0xee, 0xee}));
  n = b.MarshalToSizedBuffer(buf);
  ASSERT_TRUE(n.has_value());
  // This call fills the buffer from its end: the last three bytes are new, and the leading 8, 172
  // are left from MarshalTo.
  EXPECT_EQ(buf, (std::vector<uint8_t>{8, 172, 8, 172, 2}));
  std::vector<uint8_t> small(2);
  EXPECT_FALSE(b.MarshalTo(small).has_value());
  EXPECT_FALSE(b.MarshalToSizedBuffer(small).has_value());
  auto hooked = b.HookMarshal(std::string("ab"), true);
  ASSERT_TRUE(hooked.has_value());
  EXPECT_EQ(*hooked, "ab" + Bytes({8, 172, 2}));
}

TEST(MessageTest, MergeMatchesDecodingTheEncoding) {
  Message a, b;
  a.Body.emplace().MessageId = 1;
  a.DataPlus = "x";
  b.Body.emplace().Content = "c";
  b.Head.emplace();
  b.unrecognized = Bytes({34, 0});
  Message viaDecode = a;
  ASSERT_FALSE(viaDecode.Unmarshal(*b.Marshal()));
  a.HookMerge(&b);
  a.HookMerge(nullptr);
  EXPECT_EQ(*a.Marshal(), *viaDecode.Marshal());
  EXPECT_EQ(a.String(), viaDecode.String());
}

TEST(MessageTest, TextForm) {
  Message m;
  m.Head.emplace().Accurate = true;
  m.Head->RecvId = Bytes({1, 'a', '"'});
  m.Body.emplace();
  m.DataPlus = "dp";
  m.unrecognized = Bytes({32, 7});
  // Fields print in number order, not in the order they were set; byte 1 becomes an octal escape,
  // and the unknown bytes 32, 7 show as field 4 with value 7.
  EXPECT_EQ(m.String(), "Head:<RecvId:\"\\001a\\\"\" Accurate:true > Body:<> DataPlus:\"dp\" 4:7 ");
}

TEST(MessageTest, RegistersTypesThenFileWithItsDescriptor) {
  RegisterRecords();
  auto order = record::runtime::RegistrationOrder();
  // The whole registry is compared in order, each file's types before the file itself, so a new
  // record or file that RegisterRecords adds needs an entry here.
  std::vector<std::string> want = {"protos.Message", "protos.MessageHead", "protos.MessageBody",
                                   "message.proto"};
  want.insert(want.end(), {"protos.MessageMulticast", "message_multicast.proto",
                           "protos.MulticastMsg", "protos.NodeInfo", "multicastmsg.proto"});
  want.insert(want.end(), {"protos.NodeRepeated", "protos.Node", "protos.IdInfo",
                           "protos.NodeSyncInfo", "protos.NodeSyncMessage", "node.proto"});
  want.insert(want.end(), {"protos.ProxyRepeated", "protos.ProxyInfo", "proxyinfo.proto",
                           "protos.SearchNodeInfo", "protos.ShareKey", "searchnodeinfo.proto"});
  want.insert(want.end(), {"protos.Vnodeinfo", "protos.Addr", "protos.VnodeinfoS",
                           "protos.FindVnodeVO", "protos.VnodeinfoRepeated",
                           "protos.VnodeinfoSRepeated", "protos.NodeAddrRepeated", "vnode.proto"});
  EXPECT_EQ(order, want);
  auto rec = record::runtime::NewRecord("protos.MessageBody");
  ASSERT_TRUE(rec);
  ASSERT_FALSE(record::runtime::Unmarshal(Bytes({8, 1}), *rec));
  EXPECT_EQ(rec->String(), "MessageId:1 ");

  const auto* file = record::runtime::FindFile("message.proto");
  ASSERT_NE(file, nullptr);
  auto raw = record::runtime::Gunzip(file->descriptor);
  ASSERT_TRUE(raw.has_value());
  EXPECT_NE(raw->find("MessageHead"), std::string::npos);
  // The second part is the record's index path in the file: Message is 0 and MessageBody 2, as in
  // the registration order above.
  EXPECT_EQ(Message().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(MessageBody().Descriptor().second, std::vector<int>{2});
  // Compares addresses, not contents: both must point at the same descriptor bytes.
  EXPECT_TRUE(Message().Descriptor().first.data() == FileDescriptorMessage().data());
}

}  // namespace
}  // namespace quellnet::protos
