/*
 * Turns one serialized group creation into a group row and its member rows, and hands both to the
 * groups store in one call. The payload is decoded and checked first, so nothing is stored when
 * decoding fails or group_info is missing. UserLock is held from before decoding until the store
 * call returns.
 */
#include <mutex>

#include "morvela/synclog/group_handlers.h"
#include "morvela/synclog/group_members.h"
#include "morvela/synclog/handler.h"
#include "quellnet/nodeStore/address.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/group_info.rec.h"

namespace morvela::synclog {

using platform::error::Error;

namespace {

constexpr int64_t kMaxUserCnt = 1000;

}  // namespace

Error CreateGroupTransaction(const GroupModels& models, std::span<const uint8_t> data,
                             int64_t timestamp) {
  std::lock_guard lock(UserLock());
  wuzoim::protos::GroupTransactions tx;
  if (Error err = record::runtime::Unmarshal(data, tx)) return err;
  if (!tx.GroupInfo) return Error::New("group transaction without group_info");
  const auto& info = *tx.GroupInfo;
  const auto& list = tx.GetGroupMemberList().GetList();

  // The creation's group id is always the raw address.
  model::Groups group;
  group.Addr = quellnet::nodeStore::B58String(info.GetGroupId());
  group.Name = info.GetNickName();
  group.HeadUrl = info.GetImg();
  group.Introduction = info.GetAnnouncement();
  group.UserCnt = static_cast<int64_t>(list.size());
  group.MaxUserCnt = kMaxUserCnt;
  group.CTime = group.UTime = timestamp;
  // MemberRecords gives an empty result, not an error, for an empty list, so without this return a
  // group with no members would reach the store.
  if (list.empty()) return {};

  auto members = MemberRecords("CreateGroupTransactionV3", group.Addr, list);
  if (!members) return members.error();
  return models.groups->CreateGroupWithMembers(group, *members);
}

}  // namespace morvela::synclog
