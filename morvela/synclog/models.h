#pragma once

#include <memory>

#include "morvela/conf/config.h"
#include "morvela/model/models.h"
#include "morvela/mongo/group_msg_model.h"
#include "morvela/mongo/single_msg_model.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

// The database models of the import, built once by NewModel before any mode runs and only read
// afterwards: the 14 MySQL row models (whose row cache lives in Redis) and the 2 MongoDB message
// models, each held through its interface.
struct models {
  std::shared_ptr<model::UsersModel> NewUsersModel;
  std::shared_ptr<model::DevicesModel> NewDevicesModel;
  std::shared_ptr<model::ContactsModel> NewContactsModel;
  std::shared_ptr<model::ContactRequestsModel> NewContactRequestsModel;
  std::shared_ptr<model::GroupsModel> NewGroupsModel;
  std::shared_ptr<model::GroupUsersModel> NewGroupUsersModel;
  std::shared_ptr<model::GroupJoinRequestsModel> NewGroupJoinRequestsModel;
  std::shared_ptr<model::MessageVersionsModel> NewMessageVersionsModel;
  std::shared_ptr<model::UserVersionsModel> NewUserVersionsModel;
  std::shared_ptr<model::GroupVersionsModel> NewGroupVersionsModel;
  std::shared_ptr<model::DevPushRecModel> NewDevPushRecModel;
  std::shared_ptr<model::SingleMsgOpModel> NewSingleMsgOpModel;
  std::shared_ptr<model::GroupMsgOpModel> NewGroupMsgOpModel;
  std::shared_ptr<model::BlacklistModel> NewBlacklistModel;
  std::shared_ptr<mongo::SingleMsgModel> NewSingleMsgModel;
  std::shared_ptr<mongo::GroupMsgModel> NewGroupMsgModel;
};

extern models ModelSvc;

// Builds every model into ModelSvc. A model that cannot be built (the row cache's Redis does not
// answer, the MongoDB URI does not parse or its server does not answer) stops the program with
// the abnormal-stop report and exit status 1. With pingMysql, MySQL is pinged too (the same report
// and status when it does not answer or refuses the login). Every client waits on its server no
// longer than c.Limits allows.
void NewModel(const conf::Config& c, bool pingMysql = true);

// The Redis settings of c, with the waits of c.Limits.
platform::redis::Options RedisOptions(const conf::Config& c);

}  // namespace morvela::synclog
