#include <spdlog/spdlog.h>

#include <optional>

#include "morvela/synclog/user_imports.h"
#include "record/runtime/record.h"
#include "wuzoim/bean/parse.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;

// Saved friend data is marked by this list type; other lists are not contacts.
constexpr std::string_view kFriendListType = "2";

// A byte field as the parsers take it: absent stays absent.
wuzoim::bean::Bytes Field(const std::optional<std::string>& field) {
  if (!field) return std::nullopt;
  return std::span(reinterpret_cast<const uint8_t*>(field->data()), field->size());
}

}  // namespace

Error ApplyAddrData(const UserImportModels& models, std::span<const uint8_t> data,
                    int64_t timestamp) {
  auto [base, baseErr] = wuzoim::bean::ParseNewUserMessageBase(data);
  if (baseErr) return baseErr;
  auto list = wuzoim::bean::ParseNewUserMessageListBase(Field(base->Body));
  if (!list) return list.error();
  if (list->GetType() != kFriendListType) return {};

  for (const auto& rec : list->GetList()) {
    auto ad = wuzoim::bean::ParseNewAddrData(Field(rec.Body));
    if (!ad) continue;
    wuzoim::protos::P2PSyncFriendInfo info;
    if (record::runtime::Unmarshal(ad->GetContent(), info) || !info.To || !info.From) continue;
    const auto& to = info.GetTo();
    Error err = models.contacts->UpdateContact(info.GetFrom().GetCNdAdd(), to.GetCNdAdd(),
                                               {{"remark", to.GetCPs()},
                                                {"disturb", int64_t{to.GetCIsDisturb()}},
                                                {"state", int64_t{to.GetCBlackState()}},
                                                {"is_top", int64_t{to.GetCIsTop()}},
                                                {"u_time", timestamp}});
    // One contact that cannot be updated must not hold back the records after it.
    if (err) spdlog::error("UpdateContact err: {}", err.Text());
  }
  return {};
}

}  // namespace morvela::synclog
