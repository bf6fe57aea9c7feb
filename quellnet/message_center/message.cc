/*
 * Turns messages into encoded records and back, and gives them the hashes by which they are known.
 * Encoding fills a generated record through HeadRecord and BodyRecord and marshals it; decoding
 * unmarshals a record and moves its fields out. Both hash builders encode the whole message, head
 * and DataPlus included, while the hash being made is still empty. Head, content and DataPlus must
 * therefore be final before either of them runs, or the hash no longer matches what is sent.
 */
#include "quellnet/message_center/message.h"

#include <openssl/evp.h>

#include <chrono>
#include <vector>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/protos/message.rec.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"
#include "record/runtime/record.h"
#include "utils/acc.h"

namespace quellnet::message_center {

using platform::error::Error;
using platform::error::Result;

namespace {

// Gives the 32 raw digest bytes, not hex text. The length is passed on explicitly because a digest
// may contain zero bytes.
std::string Sha3_256(std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha3_256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

uint64_t NowSeconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Empty byte strings are left out of the encoding like absent ones.
std::optional<std::string> Wire(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}
std::optional<std::string> Wire(const std::string& v) {
  return v.empty() ? std::nullopt : std::optional<std::string>(v);
}

// Addresses pass through Wire, so one that is present but empty does not travel: a head whose
// RecvId is "" passes Check here and fails it after DecodeMessageHead.
protos::MessageHead HeadRecord(const MessageHead& h) {
  protos::MessageHead r;
  r.Accurate = h.Accurate;
  r.OneByOne = h.OneByOne;
  r.RecvId = Wire(h.RecvId);
  r.RecvSuperId = Wire(h.RecvSuperId);
  r.RecvVnode = Wire(h.RecvVnode);
  r.Sender = Wire(h.Sender);
  r.SenderSuperId = Wire(h.SenderSuperId);
  r.SenderVnode = Wire(h.SenderVnode);
  r.RecvProxyId = Wire(h.RecvProxyId);
  r.SenderProxyId = Wire(h.SenderProxyId);
  r.SearchVnodeEndId = Wire(h.SearchVnodeEndId);
  r.SenderMachineID = h.SenderMachineID;
  r.RecvMachineID = h.RecvMachineID;
  return r;
}

// Hash and ReplyHash are plain strings, with "" meaning not made yet. Wire leaves such a hash out,
// which is how the hash builders encode a body without the hash they are about to make.
protos::MessageBody BodyRecord(const MessageBody& b) {
  protos::MessageBody r;
  r.MessageId = b.MessageId;
  r.CreateTime = b.CreateTime;
  r.ReplyTime = b.ReplyTime;
  r.Hash = Wire(b.Hash);
  r.ReplyHash = Wire(b.ReplyHash);
  r.SendRand = b.SendRand;
  r.RecvRand = b.RecvRand;
  r.Content = Wire(b.Content);
  return r;
}

}  // namespace

std::string B58Encode(std::string_view addr) { return keystore::adapter::base58::Encode(addr); }

bool MessageHead::Check() const {
  return RecvId.has_value() && RecvSuperId.has_value() && Sender.has_value() &&
         SenderSuperId.has_value();
}

// A record that cannot be marshalled gives an empty string, where the Proto of the body and of the
// message return the error.
std::string MessageHead::Proto() const {
  auto bytes = HeadRecord(*this).Marshal();
  return bytes ? std::move(*bytes) : std::string();
}

// An absent and an empty address both read "" in this view. OneByOne, the proxy ids,
// SearchVnodeEndId and the machine ids are left out of it.
Result<std::string> MessageHead::JSON() const {
  auto text = [](const Address& a) { return a ? B58Encode(*a) : std::string(); };
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto field = [&w](const char* key, const std::string& v) {
    w.Key(key);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  w.StartObject();
  field("RecvId", text(RecvId));
  field("RecvSuperId", text(RecvSuperId));
  field("RecvVnode", text(RecvVnode));
  field("Sender", text(Sender));
  field("SenderSuperId", text(SenderSuperId));
  field("SenderVnode", text(SenderVnode));
  w.Key("Accurate");
  w.Bool(Accurate);
  field("SelfVnodeId", text(SelfVnodeId));
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

// Only the encoding is judged here; a head without a sender or receiver decodes without error, and
// Check is what tells.
Result<MessageHead> DecodeMessageHead(std::string_view bytes) {
  protos::MessageHead r;
  if (Error err = record::runtime::Unmarshal(bytes, r)) return platform::error::Fail(err);
  MessageHead h;
  h.RecvId = std::move(r.RecvId);
  h.RecvSuperId = std::move(r.RecvSuperId);
  h.RecvVnode = std::move(r.RecvVnode);
  h.Sender = std::move(r.Sender);
  h.SenderSuperId = std::move(r.SenderSuperId);
  h.SenderVnode = std::move(r.SenderVnode);
  h.Accurate = r.Accurate;
  h.OneByOne = r.OneByOne;
  h.RecvProxyId = std::move(r.RecvProxyId);
  h.SenderProxyId = std::move(r.SenderProxyId);
  h.SearchVnodeEndId = std::move(r.SearchVnodeEndId);
  h.SenderMachineID = r.GetSenderMachineID();
  h.RecvMachineID = r.GetRecvMachineID();
  return h;
}

Result<std::string> MessageBody::Proto() const { return BodyRecord(*this).Marshal(); }

Result<std::string> Message::Proto() const {
  if (!Head || !Body) return platform::error::Fail("message without head or body");
  protos::Message r;
  r.Head.emplace() = HeadRecord(*Head);
  r.Body.emplace() = BodyRecord(*Body);
  r.DataPlus = Wire(DataPlus);
  return r.Marshal();
}

// Does nothing when a hash is already there, so a second call keeps the first creation time and
// number.
void Message::BuildHash() {
  if (!Head || !Body || !Body->Hash.empty()) return;
  Body->ReplyHash.clear();
  Body->Hash.clear();
  // 0 counts as not chosen yet. A number set by the caller is kept and goes into the hash.
  if (Body->SendRand == 0) Body->SendRand = utils::GetAccNumber();
  Body->RecvRand = 0;
  Body->CreateTime = NowSeconds();
  auto bytes = Proto();
  // When the encoding fails the hash stays empty, and a later call tries again.
  if (bytes) Body->Hash = Sha3_256(*bytes);
}

// Hashes the message after taking over the request's time, hash and number, so the reply hash
// depends on the request it answers. With a reply hash already set, the three arguments are
// ignored and no error is returned.
Error Message::BuildReplyHash(uint64_t createtime, std::string sendhash, uint64_t sendrand) {
  if (!Head || !Body || !Body->ReplyHash.empty()) return {};
  Body->CreateTime = createtime;
  Body->Hash = std::move(sendhash);
  Body->SendRand = sendrand;
  Body->ReplyHash.clear();
  if (Body->RecvRand == 0) Body->RecvRand = utils::GetAccNumber();
  Body->ReplyTime = NowSeconds();
  auto bytes = Proto();
  if (bytes) Body->ReplyHash = Sha3_256(*bytes);
  return {};
}

// The new body is built aside and put in place only once the record has decoded, so an error
// leaves the old body as it was. DataPlus itself is kept.
Error Message::ParserContentProto() {
  if (!DataPlus) return {};
  protos::MessageBody r;
  if (Error err = record::runtime::Unmarshal(*DataPlus, r)) return err;
  MessageBody b;
  b.MessageId = r.MessageId;
  b.CreateTime = r.CreateTime;
  b.ReplyTime = r.ReplyTime;
  // The decoded record is dropped: its bytes are taken, not copied.
  if (r.Hash) b.Hash = std::move(*r.Hash);
  if (r.ReplyHash) b.ReplyHash = std::move(*r.ReplyHash);
  b.SendRand = r.SendRand;
  b.RecvRand = r.RecvRand;
  // Empty content becomes absent, the same rule Wire applies on the way out.
  if (r.Content && !r.Content->empty()) b.Content = std::move(*r.Content);
  Body = std::move(b);
  return {};
}

}  // namespace quellnet::message_center
