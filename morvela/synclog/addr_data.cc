#include <spdlog/spdlog.h>

#include <optional>

#include "morvela/synclog/user_imports.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;
using platform::error::Result;

// Saved friend data is marked by this list type; other lists are not contacts.
constexpr std::string_view kFriendListType = "2";

// A byte field that was never set is an error; a set but empty one decodes to an empty record.
template <class R>
Result<R> ParseSet(const std::optional<std::string>& field, const char* absent) {
  if (!field) return platform::error::Fail(absent);
  R r;
  if (Error err = record::runtime::Unmarshal(*field, r)) return platform::error::Fail(err);
  return r;
}

}  // namespace

Error ApplyAddrData(const UserImportModels& models, std::span<const uint8_t> data,
                    int64_t timestamp) {
  wuzoim::protos::NewUserMessageBase base;
  if (Error err = record::runtime::Unmarshal(data, base)) return err;
  auto list =
      ParseSet<wuzoim::protos::NewUserMessageListBase>(base.Body, " NewAddressDataList is nil");
  if (!list) return list.error();
  if (list->GetType() != kFriendListType) return {};

  for (const auto& rec : list->GetList()) {
    auto ad = ParseSet<wuzoim::protos::NewAddressData>(rec.Body, " AddrData is nil");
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
