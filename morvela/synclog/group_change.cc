/*
 * Applies decoded group change records to the group, membership and group message models. The
 * three entry points, for group settings, member lists and dissolution, each decode the same
 * GroupMemberChange message first and return a decoding error before touching a model. Member
 * changes are then routed by GroupOperationTypes to adding, removing or updating. Nothing is kept
 * between calls.
 */
#include "morvela/synclog/address_text.h"
#include "morvela/synclog/group_handlers.h"
#include "morvela/synclog/group_members.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/group_info.rec.h"

namespace morvela::synclog {

using platform::error::Error;
using wuzoim::protos::GroupMember;

namespace {

constexpr std::string_view kHandler = "GroupMemberChangeV3";

Error Decode(std::span<const uint8_t> data, wuzoim::protos::GroupMemberChange& change) {
  return record::runtime::Unmarshal(data, change);
}

// Members leaving: each member's address text, in list order.
Error RemoveListed(const GroupModels& models, const std::string& groupAddr,
                   const std::vector<GroupMember>& list) {
  std::vector<std::string> addrs;
  addrs.reserve(list.size());
  Error last;
  for (const auto& m : list) {
    auto addr = MemberAddress(kHandler, groupAddr, m);
    if (!addr) {
      // A member without a usable address is passed over, and the others are still removed in one
      // call. This error is returned only when no address is left, which also keeps RemoveMembers
      // from being called with an empty list.
      last = addr.error();
      continue;
    }
    addrs.push_back(std::move(*addr));
  }
  if (addrs.empty()) return last;
  return models.groupUsers->RemoveMembers(groupAddr, addrs);
}

// Role or nickname changes, one member at a time. Every entry is tried; the last one's result
// is the entry's result.
Error UpdateListed(const GroupModels& models, const std::string& groupAddr, int32_t type,
                   const std::vector<GroupMember>& list) {
  // Types 2, 3 and 4 write the role column; the other types routed here, 7 and 30, write the
  // nickname. One update never sets both.
  bool role = type == 2 || type == 3 || type == 4;
  Error last;
  for (const auto& m : list) {
    auto addr = MemberAddress(kHandler, groupAddr, m);
    if (!addr) {
      last = addr.error();
      continue;
    }
    model::Updates updates;
    if (role) {
      updates.emplace_back("role", static_cast<int64_t>(m.MemberStatus));
    } else {
      updates.emplace_back("nickname", m.GetNickName());
    }
    last = models.groupUsers->UpdateMember(groupAddr, *addr, updates);
  }
  return last;
}

}  // namespace

Error UpdateGroup(const GroupModels& models, std::span<const uint8_t> data) {
  wuzoim::protos::GroupMemberChange change;
  if (Error err = Decode(data, change)) return err;
  // Both nested messages are optional and are dereferenced below, so each is checked first.
  if (!change.GroupInfo) return Error::New("group update without group_info");
  const auto& info = *change.GroupInfo;
  if (!info.GroupConfig) return Error::New("group update without groupConfig");
  const auto& config = *info.GroupConfig;
  // The group id inside group_info has to be turned into address text, unlike change.GroupId,
  // which the other two handlers use as it is.
  auto addr = AddressText(info.GetGroupId());
  if (!addr) return addr.error();
  // All seven columns are written on every update, whether or not their values differ from the
  // stored ones.
  model::Updates updates{
      {"name", info.GetNickName()},
      {"head_url", info.GetImg()},
      {"introduction", info.GetAnnouncement()},
      {"conf_modify_head_nickname", int64_t{config.IsRename}},
      {"conf_group_membership_restriction", int64_t{config.IsAstrict}},
      {"conf_full_site_no_speaking", int64_t{config.IsAllChat}},
      {"conf_member_protection", int64_t{config.MbrChat}},
  };
  return models.groups->UpdateGroupInfo(*addr, updates);
}

Error ChangeGroupMembers(const GroupModels& models, std::span<const uint8_t> data) {
  wuzoim::protos::GroupMemberChange change;
  if (Error err = Decode(data, change)) return err;
  const auto& list = change.GetGroupMemberList().GetList();
  if (list.empty()) return {};
  // The change names its group by address text already.
  const std::string& groupAddr = change.GroupId;
  switch (change.GroupOperationTypes) {
    case 0:
    case 16:
    case 19: {
      // One member that fails conversion fails the whole entry before anything is added, whereas
      // removals and updates go on with the remaining members.
      auto members = MemberRecords(kHandler, groupAddr, list);
      if (!members) return members.error();
      return models.groupUsers->AddMembers(groupAddr, *members);
    }
    case 1:
    case 8:
      return RemoveListed(models, groupAddr, list);
    case 2:
    case 3:
    case 4:
    case 7:
    case 30:
      return UpdateListed(models, groupAddr, change.GroupOperationTypes, list);
    default:
      // An operation type not listed above changes no members and counts as success.
      return {};
  }
}

Error DissolveGroup(const GroupModels& models, std::span<const uint8_t> data) {
  wuzoim::protos::GroupMemberChange change;
  if (Error err = Decode(data, change)) return err;
  // The deletion of the group's messages is passed in as a callback, so DissolveGroup decides when
  // it runs and receives its error.
  return models.groups->DissolveGroup(change.GroupId, [&](const std::string& addr) {
    return models.groupMsg->DeleteGroupMsg(addr);
  });
}

}  // namespace morvela::synclog
