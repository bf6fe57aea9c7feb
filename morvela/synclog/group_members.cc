/*
 * Turns the member entries of a group payload into group user rows, converting each member id to
 * address text. MemberRecords calls MemberAddress for each entry; a failed conversion is logged
 * there and the entry is left out.
 */
#include "morvela/synclog/group_members.h"

#include <spdlog/spdlog.h>

#include "morvela/synclog/address_text.h"

namespace morvela::synclog {

platform::error::Result<std::string> MemberAddress(std::string_view handler,
                                                   const std::string& groupAddr,
                                                   const wuzoim::protos::GroupMember& m) {
  auto addr = AddressText(m.GetMemberId());
  if (!addr) {
    spdlog::error("{} member of group {} skipped: {}", handler, groupAddr, addr.error().Text());
  }
  return addr;
}

platform::error::Result<std::vector<model::GroupUsers>> MemberRecords(
    std::string_view handler, const std::string& groupAddr,
    const std::vector<wuzoim::protos::GroupMember>& list) {
  std::vector<model::GroupUsers> rows;
  rows.reserve(list.size());
  platform::error::Error last;
  for (const auto& m : list) {
    auto addr = MemberAddress(handler, groupAddr, m);
    if (!addr) {
      last = addr.error();
      continue;
    }
    model::GroupUsers row;
    row.GroupAddr = groupAddr;
    row.UserAddr = std::move(*addr);
    row.Nickname = m.GetNickName();
    row.InGroup = 1;
    // The payload's status number is stored unchanged as the role.
    row.Role = static_cast<int64_t>(m.MemberStatus);
    rows.push_back(std::move(row));
  }
  // `last` is set only when a member was skipped, so an empty input list gives an empty result,
  // while a list with no usable address fails with its last error.
  if (rows.empty() && last) return platform::error::Fail(last);
  return rows;
}

}  // namespace morvela::synclog
