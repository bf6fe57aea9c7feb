/*
 * Checks the path from encoded record to in-memory message and back, the error results of the
 * parsers, and both signature forms. GroupRecord supplies a densely filled record whose encoding
 * is parsed, compared field by field and encoded again. The signature tests sign with a key pair
 * from a fake keystore and then alter fields to show which ones each form covers. The last test
 * covers setting the common public key from text.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testenv/testenv.h"
#include "quellnet/engine/log.h"
#include "record/runtime/record.h"
#include "wuzoim/bean/message.h"
#include "wuzoim/bean/parse.h"
#include "wuzoim/bean/state.h"
#include "wuzoim/protos/ed25519.h"
#include "wuzoim/protos/fake_keystore.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::bean {
namespace {

// The view borrows the string's memory, so a temporary argument is good only until the end of the
// full expression that makes it.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A file that cannot be opened reads as an empty string, which makes the searches in the log test
// fail.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers all differ, so a value copied into the wrong field shows up. Content and RawContent
// differ, as do GsVer (5) and the model's Ver (9), because the conversion treats these pairs
// specially.
protos::UserMessage GroupRecord() {
  protos::UserMessage r;
  r.From = "from";
  r.To = "to";
  r.EDPuk = "ed";
  r.CurPuk = "cur";
  r.Sign = "sig";
  r.Version = 3;
  r.Content = "a";
  r.Time = 4;
  r.EncryptToken = "tok";
  r.AdminCruPuk = "adm";
  r.MsgType = -2;
  r.MemberVersion = 6;
  r.ProxyId = "px";
  r.ClientTime = 7;
  r.Hash = 8;
  r.RawContent = "b";
  r.MachineId = "mach";
  r.IsNotSign = true;
  r.GroupId = "g";
  r.MsgContent = "never";
  r.Cmd = "50";
  r.Data = "d";
  // Present but empty: the test can then tell an absent list from one without content.
  r.DomainList.emplace();
  r.GsVer = 5;
  protos::GsModel& gs = r.GsModel.emplace();
  gs.Ver = 9;
  gs.KeepGs = "keep";
  for (const char* a : {"m1", "m2"}) {
    protos::GsMember& m = gs.Updates.emplace_back();
    m.Addr = a;
    m.UpdateGs = std::string("u") + a;
    m.ToPuk = std::string("p") + a;
  }
  r.Ext.emplace().AtAddrs = {"x", "y"};
  r.GroupVersion = 10;
  return r;
}

TEST(ParseUserMessage, AbsentAndEmptyInput) {
  auto none = ParseUserMessage(std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), " user is nil");

  // An empty span is a valid encoding with no fields, unlike nullopt, which stands for no input at
  // all.
  auto empty = ParseUserMessage(std::span<const uint8_t>());
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_TRUE(empty->From.empty() && empty->To.empty() && empty->Content.empty());
  EXPECT_EQ(empty->MsgType, 0);
  EXPECT_FALSE(empty->GsModel.has_value());
  EXPECT_EQ(empty->Ext, nullptr);
  EXPECT_EQ(empty->DomainList, nullptr);
}

TEST(ParseUserMessage, TakesEveryFieldButMsgContentAndRoundTripsThroughProto) {
  std::string bytes = *GroupRecord().Marshal();
  auto m = ParseUserMessage(AsBytes(bytes));
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->From, "from");
  EXPECT_EQ(m->To, "to");
  EXPECT_EQ(m->CurPuk, "cur");
  EXPECT_EQ(m->AdminCurPuk, "adm");
  EXPECT_EQ(m->MsgType, -2);
  EXPECT_EQ(m->ClientTime, 7);
  EXPECT_EQ(m->Content, "a");
  EXPECT_EQ(m->RawContent, "b");
  EXPECT_EQ(m->Cmd, "50");
  EXPECT_TRUE(m->IsNotSign);
  EXPECT_EQ(m->MsgContent, "");
  EXPECT_EQ(m->GsVer, 5);
  ASSERT_TRUE(m->GsModel.has_value());
  EXPECT_EQ(m->GsModel->Ver, 5);  // the message's gs_ver, not the model's own 9
  EXPECT_EQ(m->GsModel->KeepGs, "keep");
  ASSERT_EQ(m->GsModel->Updates.size(), 2u);
  EXPECT_EQ(m->GsModel->Updates[1].Addr, "m2");
  EXPECT_EQ(m->GsModel->Updates[1].UpdateGs, "um2");
  EXPECT_EQ(m->GsModel->Updates[1].ToPuk, "pm2");
  ASSERT_NE(m->Ext, nullptr);
  EXPECT_EQ(m->Ext->AtAddrs, (std::vector<std::string>{"x", "y"}));
  EXPECT_NE(m->DomainList, nullptr);
  EXPECT_EQ(m->GroupVersion, 10);

  // The way back is not an exact copy, so the expected record is adjusted in three places before
  // the comparison.
  auto out = m->Proto();
  ASSERT_TRUE(out.has_value());
  protos::UserMessage back;
  ASSERT_FALSE(record::runtime::Unmarshal(*out, back));
  protos::UserMessage want = GroupRecord();
  want.RawContent = "a";  // Content is written into raw_content too
  // The parser dropped this field, so it cannot reappear.
  want.MsgContent.reset();
  want.GsModel->Ver = 5;
  EXPECT_EQ(back.String(), want.String());
}

TEST(ParseUserMessage, DecodingErrorIsLoggedAtErrorLevel) {
  std::string path = platform::testenv::TempDir("bean-log") + "/engine.log";
  ASSERT_FALSE(quellnet::engine::GlobalInit("file", path, "error", 1));
  // Tag 0A opens field 1 and 05 announces five bytes, but only 61 and 62 follow.
  auto m = ParseUserMessage(AsBytes(protos::Unhex("0A 05 61 62")));  // From cut short
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "unexpected EOF");
  std::string log = ReadFile(path);
  EXPECT_NE(log.find(" [E] "), std::string::npos) << log;
  EXPECT_NE(log.find("] ParseUserMessage Unmarshal =======> error: unexpected EOF\n"),
            std::string::npos)
      << log;
}

TEST(ParseNested, AbsentEmptyAndMalformedInput) {
  EXPECT_EQ(ParseNewAddrData(std::nullopt).error().Text(), " AddrData is nil");
  EXPECT_EQ(ParseNewUserMessageListBase(std::nullopt).error().Text(), " NewAddressDataList is nil");
  auto [none, noneErr] = ParseNewUserMessageBase(std::nullopt);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(noneErr.Text(), " AddrData is nil");

  auto empty = ParseNewAddrData(std::span<const uint8_t>());
  ASSERT_TRUE(empty.has_value());
  // Empty input must equal a default record, compared through its text form.
  EXPECT_EQ(empty->String(), protos::NewAddressData().String());
  EXPECT_TRUE(ParseNewUserMessageListBase(std::span<const uint8_t>()).has_value());

  // Sign "ab", then a From whose length runs past the end.
  std::string bad = protos::Unhex("0A 02 61 62 2A 09 01");
  // The first tag, 0A, is field 1 with wire type 2. In these two records field 1 is OpType, which
  // does not take that wire type, so parsing ends before the truncated part is reached.
  EXPECT_EQ(ParseNewAddrData(AsBytes(bad)).error().Text(),
            "proto: wrong wireType = 2 for field OpType");
  EXPECT_EQ(ParseNewUserMessageListBase(AsBytes(bad)).error().Text(),
            "proto: wrong wireType = 2 for field OpType");
  // This parser returns the record next to the error, so the Sign read before the cut is still
  // there. Tag 2A opens field 5 with length 9, and just one byte follows.
  auto [part, err] = ParseNewUserMessageBase(AsBytes(bad));
  EXPECT_EQ(err.Text(), "unexpected EOF");
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->GetSign(), "ab");
}

TEST(UserMessageBytes, SerializeExampleAndFromAddress) {
  UserMessage m;
  m.From = "\x01";
  m.To = "\x02";
  m.Version = 1;
  m.Content = "\x03";
  m.Time = 2;
  // EDPuk, CurPuk and Sign are empty and add nothing: 01 and 02 are the addresses, then come
  // Version 1 in eight bytes, Content 03 and Time 2 in eight bytes.
  EXPECT_EQ(protos::Hex(m.Serialize()), "01 02 01 00 00 00 00 00 00 00 03 02 00 00 00 00 00 00 00");
  EXPECT_EQ(m.GetSign(), m.Serialize());

  // EDPuk is unset, so this is the address built from an empty key.
  EXPECT_EQ(protos::Hex(UserMessage().GetFromAddr()),
            protos::Hex(
                protos::Unhex("5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456")));
}

TEST(UserMessageBytes, SignaturesOverTheirOwnBytes) {
  protos::FakeKeystore ks(std::string(32, '\x05'), "pw");
  protos::NetAddrKeyPair keys = ks.GetNetAddrKeyPair("pw");
  ASSERT_TRUE(keys.status.CheckSuccess());
  UserMessage m;
  m.From = "f";
  m.To = "t";
  m.EDPuk = keys.publicKey;
  m.Version = 2;
  m.Content = "hello";
  m.Time = 9;

  UserMessage s = m;
  // GetSign runs while Sign is still empty, so it yields the same bytes that CheckSign rebuilds
  // without Sign.
  s.Sign = *protos::Ed25519Sign(s.GetSign(), keys.privateKey);
  EXPECT_TRUE(s.CheckSign());
  EXPECT_FALSE(s.Verify_UserMsg());  // a signature over other bytes
  s.Time = 10;
  // Time is part of the serialized bytes, so changing it from 9 to 10 breaks the signature.
  EXPECT_FALSE(s.CheckSign());

  UserMessage v = m;
  // Again the bytes are taken before Sign is set, since SignProto would otherwise include it and
  // Verify_UserMsg would not match.
  v.Sign = *protos::Ed25519Sign(v.SignProto(), keys.privateKey);
  EXPECT_TRUE(v.Verify_UserMsg());
  v.ClientTime = 77;  // not covered
  v.GroupId = "other";
  EXPECT_TRUE(v.Verify_UserMsg());
  v.MsgType = 1;  // covered
  EXPECT_FALSE(v.Verify_UserMsg());
}

TEST(CommonKeys, SetFromUnpaddedBase64) {
  EXPECT_EQ(CommonPriK(), "");
  // 43 characters carry 258 bits: 32 bytes and 2 spare bits. The final E is 000100, whose first
  // four bits end the last byte as 01 and whose last two are the spare ones.
  SetCommonPubK(std::string(42, 'A') + "E");
  EXPECT_EQ(CommonPubK(), std::string(31, '\0') + "\x01");
  SetCommonPubK(std::string(42, 'A') + "E=");  // padded: not this form
  // A refused text leaves the key empty; the one set before is not kept.
  EXPECT_EQ(CommonPubK(), "");
}

}  // namespace
}  // namespace wuzoim::bean
