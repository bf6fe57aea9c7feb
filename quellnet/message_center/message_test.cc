/*
 * Checks how a message gets its hashes, its wire bytes and a body parsed from extra data, mostly
 * starting from the same unhashed message. Bodies are compared whole where a call must change
 * nothing, so that a stray write to another field shows. Unmarshal and ParserContentProto return a
 * value that converts to true on failure, so EXPECT_FALSE there means success.
 */
#include "quellnet/message_center/message.h"

#include <gtest/gtest.h>

#include "quellnet/protos/message.rec.h"

namespace quellnet::message_center {
namespace {

Message Fresh() {
  Message m;
  m.Head.emplace();
  m.Head->RecvId = "\x01\x02\x03";
  m.Head->Sender = "\x04";
  m.Body.emplace();
  m.Body->MessageId = 5;
  m.Body->Content = "hello";
  return m;
}

TEST(Message, BuildHashGivesNumbersAndHashOnce) {
  Message a = Fresh(), b = Fresh(), seven = Fresh();
  a.Body->RecvRand = 9;
  a.BuildHash();
  b.BuildHash();
  // A zero SendRand is filled from a counter shared between messages, so this holds only while
  // nothing else draws a number between the two calls. A nonzero one, like the 7 below, is kept.
  EXPECT_EQ(b.Body->SendRand, a.Body->SendRand + 1);
  EXPECT_EQ(a.Body->RecvRand, 0u);
  EXPECT_EQ(a.Body->Hash.size(), 32u);
  seven.Body->SendRand = 7;
  seven.BuildHash();
  EXPECT_EQ(seven.Body->SendRand, 7u);

  // A message that has a hash is left alone.
  MessageBody before = *a.Body;
  a.Body->ReplyHash = "r";
  before.ReplyHash = "r";
  a.BuildHash();
  EXPECT_EQ(*a.Body, before);
}

TEST(Message, HashedBytesLeaveOutTheLocalVirtualNode) {
  // The hash is taken over Proto(), so what Proto() carries is what the hash covers.
  Message base = Fresh(), self = Fresh(), other = Fresh();
  self.Head->SelfVnodeId = "x";
  // This change must show in the bytes; without it, the equality for self would also hold if
  // Proto() dropped the whole head.
  other.Head->OneByOne = true;
  EXPECT_EQ(base.Proto().value(), self.Proto().value());
  EXPECT_NE(base.Proto().value(), other.Proto().value());
}

TEST(Message, ProtoAndReplyHash) {
  Message m = Fresh();
  auto bytes = m.Proto();
  ASSERT_TRUE(bytes.has_value());
  protos::Message r;
  ASSERT_FALSE(r.Unmarshal(*bytes));
  EXPECT_EQ(r.GetHead().GetRecvId(), "\x01\x02\x03");
  EXPECT_EQ(r.GetBody().GetContent(), "hello");
  EXPECT_FALSE(r.DataPlus);

  EXPECT_FALSE(m.BuildReplyHash(11, "h", 12));
  EXPECT_EQ(m.Body->CreateTime, 11u);
  EXPECT_EQ(m.Body->Hash, "h");
  EXPECT_EQ(m.Body->SendRand, 12u);
  EXPECT_NE(m.Body->RecvRand, 0u);
  EXPECT_EQ(m.Body->ReplyHash.size(), 32u);
  MessageBody before = *m.Body;
  EXPECT_FALSE(m.BuildReplyHash(1, "other", 2));  // already a reply
  EXPECT_EQ(*m.Body, before);
}

TEST(Message, ParserContentProto) {
  Message m = Fresh();
  EXPECT_FALSE(m.ParserContentProto());  // no extra data: nothing happens
  EXPECT_EQ(m.Body->Content, "hello");

  protos::MessageBody extra;
  extra.MessageId = 8;
  extra.Hash = "hh";
  m.DataPlus = extra.Marshal().value();
  ASSERT_FALSE(m.ParserContentProto());
  EXPECT_EQ(m.Body->MessageId, 8u);
  EXPECT_EQ(m.Body->Hash, "hh");
  EXPECT_FALSE(m.Body->Content);  // empty content becomes absent
  EXPECT_TRUE(m.DataPlus);

  MessageBody before = *m.Body;
  // The set top bit announces a further varint byte that never comes, so decoding fails and the
  // body must stay as it was.
  m.DataPlus = "\xff";
  EXPECT_TRUE(m.ParserContentProto());
  EXPECT_EQ(*m.Body, before);
}

TEST(Message, HeadCheckAndJSON) {
  MessageHead h;
  h.RecvId = "\x01\x02\x03";
  EXPECT_EQ(h.JSON().value(),
            R"({"RecvId":"Ldp","RecvSuperId":"","RecvVnode":"","Sender":"","SenderSuperId":"",)"
            R"("SenderVnode":"","Accurate":false,"SelfVnodeId":""})");
  // Check() accepts empty ids as long as they are set: it fails here only until SenderSuperId is
  // there too.
  h.RecvSuperId = "";
  h.Sender = "";
  EXPECT_FALSE(h.Check());
  h.SenderSuperId = "";
  EXPECT_TRUE(h.Check());
  // Each leading zero byte becomes a 1, the zero digit of base58, and the value 1 becomes 2.
  EXPECT_EQ(B58Encode(std::string("\0\0\x01", 3)), "112");
}

TEST(Message, HeadDecodesToWhatWasEncoded) {
  MessageHead h;
  h.RecvId = "r";
  h.Sender = "s";
  h.SenderVnode = "v";
  h.SearchVnodeEndId = "e";
  h.Accurate = h.OneByOne = true;
  h.RecvMachineID = "m";
  auto back = DecodeMessageHead(h.Proto());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
  // The local walk position and empty ids do not travel.
  MessageHead local = h;
  local.SelfVnodeId = "x";
  local.RecvProxyId = "";
  EXPECT_EQ(DecodeMessageHead(local.Proto()).value(), h);
  EXPECT_FALSE(DecodeMessageHead(std::string("\x0a\x05", 2)).has_value());
}

}  // namespace
}  // namespace quellnet::message_center
