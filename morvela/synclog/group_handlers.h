#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "morvela/model/models.h"
#include "morvela/mongo/group_msg_model.h"
#include "platform/error/error.h"

namespace morvela::synclog {

// The stores the group imports write to.
struct GroupModels {
  std::shared_ptr<model::GroupsModel> groups;
  std::shared_ptr<model::GroupUsersModel> groupUsers;
  std::shared_ptr<model::MessageVersionsModel> messageVersions;
  std::shared_ptr<mongo::GroupMsgModel> groupMsg;
};

// Sets the stores of the registered group handlers; called once at start-up, before any replay.
void SetGroupModels(GroupModels models);

// Each import takes one business payload (`data`); the creation and the message also take the
// log entry's time in milliseconds since the epoch. A member whose address is not a valid
// address is logged and left out; a member list left empty that way fails the entry.

// A group with its members, counters and first version (a transaction without members writes
// nothing). Serialised with the other profile imports through UserLock.
platform::error::Error CreateGroupTransaction(const GroupModels& models,
                                              std::span<const uint8_t> data, int64_t timestamp);
// The group's name, picture, announcement and four settings.
platform::error::Error UpdateGroup(const GroupModels& models, std::span<const uint8_t> data);
// Members joining (change types 0, 16, 19), leaving (1, 8), changing role (2, 3, 4) or nickname
// (7, 30); other types and empty lists write nothing.
platform::error::Error ChangeGroupMembers(const GroupModels& models, std::span<const uint8_t> data);
// Marks the group dissolved and deletes its members and messages.
platform::error::Error DissolveGroup(const GroupModels& models, std::span<const uint8_t> data);
// One group chat message with the group's next message id.
platform::error::Error SendGroupMsg(const GroupModels& models, std::span<const uint8_t> data,
                                    int64_t timestamp);

}  // namespace morvela::synclog
