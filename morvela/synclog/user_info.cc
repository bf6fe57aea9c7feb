/*
 * Creates or updates a profile row from a user message whose receiver is the user and whose
 * content is a nested profile record. Both records and the address are decoded before the first
 * store call, so unreadable input changes nothing. A missing row is inserted with the keys and
 * times; an existing one gets only a new nickname and avatar.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "morvela/synclog/address_text.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/user_imports.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/pfpid.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;

// The row with the names of its fields, for the log.
std::string RowText(const model::Users& u) {
  // Doubled braces print as single ones; the arguments must follow the order of the names.
  return fmt::format(
      "{{Id:{} Addr:{} Nickname:{} AvatarId:{} AvatarUrl:{} Content:{} Domain:{} VipLevel:{} "
      "Config:{} EdPuk:{} CurPuk:{} ContactResMsgConf:{} Version:{} CTime:{} UTime:{}}}",
      u.Id, u.Addr, u.Nickname, u.AvatarId, u.AvatarUrl, u.Content, u.Domain, u.VipLevel, u.Config,
      u.EdPuk, u.CurPuk, u.ContactResMsgConf, u.Version, u.CTime, u.UTime);
}

}  // namespace

Error ApplyUserInfo(const UserImportModels& models, std::span<const uint8_t> data,
                    int64_t timestamp) {
  // Covers lookup and write together, or two uploads for a new address could both find no row and
  // both insert.
  std::lock_guard lock(UserLock());
  wuzoim::protos::UserMessage msg;
  if (Error err = record::runtime::Unmarshal(data, msg)) return err;
  auto addr = AddressText(msg.GetTo());
  if (!addr) return addr.error();
  wuzoim::protos::UserInfoMsg info;
  if (Error err = record::runtime::Unmarshal(msg.GetContent(), info)) return err;
  int64_t avatarId = wuzoim::protos::PfpIdValue(info.GetPfpId());

  auto found = models.users->FindOneByAddr(*addr);
  if (!found) {
    // Only a missing row may lead to an insert; after another failure the row may well exist.
    if (!platform::error::Is(found.error(), model::ErrNotFound)) {
      spdlog::error("UploadUserInfo: err: {}", found.error().Text());
      return found.error();
    }
    model::Users user;
    user.Addr = *addr;
    user.Nickname = info.GetNic();
    user.AvatarId = avatarId;
    user.AvatarUrl = info.GetPfpUrl();
    user.EdPuk = info.GetPubKey();
    user.CurPuk = info.GetPubCurve();
    user.CTime = user.UTime = timestamp;
    return models.users->CreateUser(user);
  }
  spdlog::info("userinfo: {}", RowText(*found));
  return models.users->UpdateUserInfo(
      *addr,
      {{"nickname", info.GetNic()}, {"avatar_id", avatarId}, {"avatar_url", info.GetPfpUrl()}});
}

}  // namespace morvela::synclog
