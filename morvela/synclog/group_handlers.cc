// The registered group handlers: the imports over the installed group stores.

#include "morvela/synclog/group_handlers.h"

#include "morvela/synclog/handlers.h"
#include "morvela/synclog/installed_stores.h"

namespace morvela::synclog {

using platform::error::Error;

namespace {

// The installed stores, or an error naming the handler when none were installed.
platform::error::Result<const GroupModels*> Stores(const char* handler) {
  const GroupModels& m = InstalledStores<GroupModels>::ThreadCopy();
  // All four stores are required whichever handler asks: a creation writes through `groups` alone,
  // yet still fails here when `groupMsg` is null.
  if (!m.groups || !m.groupUsers || !m.messageVersions || !m.groupMsg) {
    return platform::error::Fail(std::string(handler) + ": group stores are not set up");
  }
  return &m;
}

}  // namespace

// Setting an empty GroupModels uninstalls the stores; handlers called afterwards return the error
// from Stores.
void SetGroupModels(GroupModels models) { InstalledStores<GroupModels>::Set(std::move(models)); }

Error CreateGroupTransactionV3(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  auto m = Stores("CreateGroupTransactionV3");
  // `m` is a Result holding a pointer, so the first `*` unwraps the result and the second the
  // pointer. The entry's time is passed on, and becomes the group's creation and update time.
  return m ? CreateGroupTransaction(**m, data, appendedAt) : m.error();
}

Error UpdateGroupV3(int64_t, std::span<const uint8_t> data, int64_t) {
  auto m = Stores("UpdateGroupV3");
  // The entry's time goes unused here, as it does for member changes and dissolving.
  return m ? UpdateGroup(**m, data) : m.error();
}

Error GroupMemberChangeV3(int64_t, std::span<const uint8_t> data, int64_t) {
  auto m = Stores("GroupMemberChangeV3");
  return m ? ChangeGroupMembers(**m, data) : m.error();
}

Error DissolveGroupV3(int64_t, std::span<const uint8_t> data, int64_t) {
  auto m = Stores("DissolveGroupV3");
  return m ? DissolveGroup(**m, data) : m.error();
}

Error SendGroupMsgV3(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  auto m = Stores("SendGroupMsgV3");
  return m ? SendGroupMsg(**m, data, appendedAt) : m.error();
}

}  // namespace morvela::synclog
