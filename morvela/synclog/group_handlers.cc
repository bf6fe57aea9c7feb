// The registered group handlers: the imports over the stores of ModelSvc.

#include "morvela/synclog/group_handlers.h"

#include "morvela/synclog/handlers.h"
#include "morvela/synclog/models.h"

namespace morvela::synclog {

using platform::error::Error;

namespace {

// The stores of ModelSvc, or an error naming the handler when they were never built. Each
// thread keeps its copy while ModelSvc holds the same stores: a copy per entry had all replay
// tasks bump the same four reference counts.
platform::error::Result<const GroupModels*> Stores(const char* handler) {
  thread_local GroupModels m;
  if (m.groups != ModelSvc.NewGroupsModel || m.groupUsers != ModelSvc.NewGroupUsersModel ||
      m.messageVersions != ModelSvc.NewMessageVersionsModel ||
      m.groupMsg != ModelSvc.NewGroupMsgModel) {
    m = InstalledGroupModels();
  }
  if (!m.groups || !m.groupUsers || !m.messageVersions || !m.groupMsg) {
    return platform::error::Fail(std::string(handler) + ": group stores are not set up");
  }
  return &m;
}

}  // namespace

GroupModels InstalledGroupModels() {
  return {ModelSvc.NewGroupsModel, ModelSvc.NewGroupUsersModel, ModelSvc.NewMessageVersionsModel,
          ModelSvc.NewGroupMsgModel};
}

Error CreateGroupTransactionV3(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  auto m = Stores("CreateGroupTransactionV3");
  return m ? CreateGroupTransaction(**m, data, appendedAt) : m.error();
}

Error UpdateGroupV3(int64_t, std::span<const uint8_t> data, int64_t) {
  auto m = Stores("UpdateGroupV3");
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
