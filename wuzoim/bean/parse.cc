/*
 * Turns serialized bytes into message values. Each parser refuses an absent input first, then
 * unmarshals into a protos record. For the user message that record is only an intermediate, which
 * FromRecord empties into the bean type; the other three hand the record itself to the caller.
 * Failures travel back as values, and no state is kept here between calls.
 */
#include "wuzoim/bean/parse.h"

#include "quellnet/engine/log.h"
#include "record/runtime/record.h"
#include "wuzoim/tools/tools.h"

namespace wuzoim::bean {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

namespace {

// Present bytes as the bean holds them: absent and empty are alike here.
std::string Take(std::optional<std::string>& v) { return v ? std::move(*v) : std::string(); }

// Moves strings and lists out of r instead of copying them, so the caller must not rely on r's
// contents afterwards.
UserMessage FromRecord(protos::UserMessage& r) {
  UserMessage m;
  m.From = Take(r.From);
  m.To = Take(r.To);
  m.EDPuk = Take(r.EDPuk);
  m.CurPuk = Take(r.CurPuk);
  m.Sign = Take(r.Sign);
  m.Version = r.Version;
  m.Content = Take(r.Content);
  m.Time = r.Time;
  m.EncryptToken = Take(r.EncryptToken);
  m.AdminCurPuk = Take(r.AdminCruPuk);
  m.MsgType = r.MsgType;
  m.MemberVersion = r.MemberVersion;
  m.ProxyId = std::move(r.ProxyId);
  m.ClientTime = r.ClientTime;
  m.Hash = r.Hash;
  m.RawContent = Take(r.RawContent);
  m.MachineId = std::move(r.MachineId);
  m.IsNotSign = r.IsNotSign;
  m.GroupId = std::move(r.GroupId);
  m.Cmd = std::move(r.Cmd);
  m.Data = std::move(r.Data);
  // An absent list leaves the pointer null; a present one moves to the heap as const, so copies of
  // the message can share it.
  if (r.DomainList)
    m.DomainList = std::make_shared<const protos::BindDomainList>(std::move(*r.DomainList));
  m.GsVer = r.GsVer;
  if (r.GsModel) {
    GsModel& gs = m.GsModel.emplace();
    gs.KeepGs = std::move(r.GsModel->KeepGs);
    // Ver is filled from the enclosing record, the same field that fills m.GsVer.
    gs.Ver = r.GsVer;
    gs.Updates.reserve(r.GsModel->Updates.size());
    for (protos::GsMember& u : r.GsModel->Updates) {
      gs.Updates.push_back({std::move(u.Addr), std::move(u.UpdateGs), std::move(u.ToPuk)});
    }
  }
  if (r.Ext) m.Ext = std::make_shared<const protos::Extend>(std::move(*r.Ext));
  m.GroupVersion = r.GroupVersion;
  return m;
}

}  // namespace

Result<UserMessage> ParseUserMessage(Bytes bs) {
  if (!bs) return Fail(" user is nil");
  protos::UserMessage r;
  if (Error err = record::runtime::Unmarshal(*bs, r)) {
    // Log() may give null, in which case the error is only returned.
    if (auto* log = quellnet::engine::Log()) {
      log->Error("ParseUserMessage Unmarshal =======> error: %s", err.Text());
    }
    return Fail(err);
  }
  return FromRecord(r);
}

Result<protos::NewAddressData> ParseNewAddrData(Bytes bs) {
  if (!bs) return Fail(" AddrData is nil");
  protos::NewAddressData r;
  if (Error err = record::runtime::Unmarshal(*bs, r)) return Fail(err);
  return r;
}

Result<protos::NewUserMessageListBase> ParseNewUserMessageListBase(Bytes bs) {
  if (!bs) return Fail(" NewAddressDataList is nil");
  protos::NewUserMessageListBase r;
  if (Error err = record::runtime::Unmarshal(*bs, r)) return Fail(err);
  return r;
}

std::pair<std::optional<protos::NewUserMessageBase>, Error> ParseNewUserMessageBase(Bytes bs) {
  if (!bs) {
    tools::Info("ffffffffffff AddrData is nil");
    return {std::nullopt, Error::New(" AddrData is nil")};
  }
  std::pair<std::optional<protos::NewUserMessageBase>, Error> out;
  // emplace() runs before Unmarshal, so out.first is engaged even on failure and callers must test
  // out.second.
  out.second = record::runtime::Unmarshal(*bs, out.first.emplace());
  return out;
}

}  // namespace wuzoim::bean
