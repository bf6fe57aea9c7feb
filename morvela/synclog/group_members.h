#pragma once

// Member rows and member addresses of the group imports' member lists.

#include <string>
#include <string_view>
#include <vector>

#include "morvela/model/rows.h"
#include "platform/error/error.h"
#include "wuzoim/protos/group_info.rec.h"

namespace morvela::synclog {

// The address text of a list entry's member. A bad address is logged under `handler`: the
// caller leaves the entry out.
platform::error::Result<std::string> MemberAddress(std::string_view handler,
                                                   const std::string& groupAddr,
                                                   const wuzoim::protos::GroupMember& m);

// The member rows of a list, in list order: the group's address text, the member's address
// text, its nickname and its role (the entry's status number), in the group. Entries with a bad
// address are left out; when none is left, the last address error is the result.
platform::error::Result<std::vector<model::GroupUsers>> MemberRecords(
    std::string_view handler, const std::string& groupAddr,
    const std::vector<wuzoim::protos::GroupMember>& list);

}  // namespace morvela::synclog
