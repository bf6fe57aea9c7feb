/*
 * Builds the byte forms of a message: the full record, and two separate inputs for Ed25519
 * signatures. SignRecord underlies Proto, SignProto and Verify_UserMsg, while SerializeWith
 * underlies Serialize, GetSign and CheckSign. The two forms give different bytes, so a signature
 * has to be checked by the method of the form it was made over. Both checks leave Sign out, so a
 * signer must take the bytes before filling it.
 */
#include "wuzoim/bean/message.h"

#include "wuzoim/protos/ed25519.h"

namespace wuzoim::bean {

using platform::error::Result;

namespace {

// Empty byte fields are left out of the encoding either way; absent keeps the record lean.
std::optional<std::string> Opt(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

void AppendUint64(std::string& out, uint64_t v) {
  // Lowest byte first: 258 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// The signed fields; with `withSign` false, Sign is left out as a signer sees the message.
protos::UserMessage SignRecord(const UserMessage& m, bool withSign) {
  // Fields not copied here, such as ClientTime, GroupId and Cmd, can change without breaking a
  // signature. Adding or removing one alters the signed bytes, and signatures made earlier would
  // no longer verify.
  protos::UserMessage r;
  r.From = Opt(m.From);
  r.To = Opt(m.To);
  r.EDPuk = Opt(m.EDPuk);
  r.CurPuk = Opt(m.CurPuk);
  if (withSign) r.Sign = Opt(m.Sign);
  r.Version = m.Version;
  r.Content = Opt(m.Content);
  r.Time = m.Time;
  r.EncryptToken = Opt(m.EncryptToken);
  r.AdminCruPuk = Opt(m.AdminCurPuk);
  r.MsgType = m.MsgType;
  r.MemberVersion = m.MemberVersion;
  r.ProxyId = m.ProxyId;
  r.Hash = m.Hash;
  r.IsNotSign = m.IsNotSign;
  r.GsVer = m.GsVer;
  return r;
}

std::string Encode(const protos::UserMessage& r) {
  auto bytes = r.Marshal();
  return bytes ? std::move(*bytes) : std::string();
}

std::string SerializeWith(const UserMessage& m, bool withSign) {
  std::string out;
  out.reserve(m.From.size() + m.To.size() + m.EDPuk.size() + m.Content.size() + 16);
  out.append(m.From).append(m.To).append(m.EDPuk).append(m.CurPuk);
  if (withSign) out.append(m.Sign);
  AppendUint64(out, m.Version);
  out.append(m.Content);
  AppendUint64(out, m.Time);
  return out;
}

}  // namespace

Result<std::string> UserMessage::Proto() const {
  protos::UserMessage r = SignRecord(*this, true);
  r.ClientTime = ClientTime;
  r.RawContent = Opt(Content);
  r.MachineId = MachineId;
  r.GroupId = GroupId;
  r.Cmd = Cmd;
  r.Data = Data;
  // The message holds a shared const list, so the record gets its own box built from the value.
  if (DomainList) r.DomainList = record::runtime::Box<protos::BindDomainList>(*DomainList);
  if (GsModel) {
    protos::GsModel& gs = r.GsModel.emplace();
    gs.KeepGs = GsModel->KeepGs;
    // The message's GsVer wins over the model's own Ver, as it does when parsing.
    gs.Ver = GsVer;
    gs.Updates.reserve(GsModel->Updates.size());
    for (const GsMember& u : GsModel->Updates) {
      protos::GsMember& g = gs.Updates.emplace_back();
      g.Addr = u.Addr;
      g.UpdateGs = u.UpdateGs;
      g.ToPuk = u.ToPuk;
    }
  }
  if (Ext) r.Ext = record::runtime::Box<protos::Extend>(*Ext);
  r.GroupVersion = GroupVersion;
  return r.Marshal();
}

std::string UserMessage::SignProto() const { return Encode(SignRecord(*this, true)); }

bool UserMessage::Verify_UserMsg() const {
  return protos::Ed25519Verify(EDPuk, Encode(SignRecord(*this, false)), Sign);
}

std::string UserMessage::Serialize() const { return SerializeWith(*this, true); }

std::string UserMessage::GetSign() const { return Serialize(); }

bool UserMessage::CheckSign() const {
  return protos::Ed25519Verify(EDPuk, SerializeWith(*this, false), Sign);
}

AddressNet UserMessage::GetFromAddr() const { return quellnet::nodeStore::BuildAddr(EDPuk); }

}  // namespace wuzoim::bean
