#include "morvela/synclog/models.h"

#include <spdlog/spdlog.h>

#include <string>

#include "morvela/synclog/send_msg.h"
#include "platform/log/abnormal_stop.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"

namespace morvela::synclog {

models ModelSvc;

namespace {

// The database name of both message collections.
constexpr const char* kMessageDb = "Message";

[[noreturn]] void Stop(const std::string& text) { platform::log::AbnormalStop(text, 1); }

}  // namespace

void NewModel(const conf::Config& c) {
  // One MySQL pool for every row model; nothing connects until the first statement.
  platform::sql::Config sqlCfg;
  sqlCfg.host = c.Mysql.Ip;
  sqlCfg.port = static_cast<unsigned>(c.Mysql.Port);
  sqlCfg.user = c.Mysql.User;
  sqlCfg.password = c.Mysql.Pass;
  sqlCfg.database = c.Mysql.DbName;
  auto db = platform::sql::DB::Open(sqlCfg);
  if (!db) Stop(db.error().Text());
  // The row cache: one Redis node, checked with a ping as each row model is built.
  platform::redis::Options cacheOpts;
  cacheOpts.addr = c.Redis.Addr;
  cacheOpts.password = c.Redis.Pass;
  const model::CacheConf cache{cacheOpts};
  auto build = [&](auto&& made, auto& slot) {
    if (!made) Stop(made.error().Text());
    slot = std::move(*made);
  };
  build(model::NewUsersModel(*db, cache), ModelSvc.NewUsersModel);
  build(model::NewDevicesModel(*db, cache), ModelSvc.NewDevicesModel);
  build(model::NewContactsModel(*db, cache), ModelSvc.NewContactsModel);
  build(model::NewContactRequestsModel(*db, cache), ModelSvc.NewContactRequestsModel);
  build(model::NewGroupsModel(*db, cache), ModelSvc.NewGroupsModel);
  build(model::NewGroupUsersModel(*db, cache), ModelSvc.NewGroupUsersModel);
  build(model::NewGroupJoinRequestsModel(*db, cache), ModelSvc.NewGroupJoinRequestsModel);
  build(model::NewMessageVersionsModel(*db, cache), ModelSvc.NewMessageVersionsModel);
  build(model::NewUserVersionsModel(*db, cache), ModelSvc.NewUserVersionsModel);
  build(model::NewGroupVersionsModel(*db, cache), ModelSvc.NewGroupVersionsModel);
  build(model::NewDevPushRecModel(*db, cache), ModelSvc.NewDevPushRecModel);
  build(model::NewSingleMsgOpModel(*db, cache), ModelSvc.NewSingleMsgOpModel);
  build(model::NewGroupMsgOpModel(*db, cache), ModelSvc.NewGroupMsgOpModel);
  build(model::NewBlacklistModel(*db, cache), ModelSvc.NewBlacklistModel);

  // The single-chat model, then the group-chat model; each pings its server when it is built.
  build(mongo::NewSingleMsgModel(c.Mongo.Uri, kMessageDb, c.Mongo.SingleMsg),
        ModelSvc.NewSingleMsgModel);
  build(mongo::NewGroupMsgModel(c.Mongo.Uri, kMessageDb, c.Mongo.GroupMsg),
        ModelSvc.NewGroupMsgModel);

  SetSendMsgModels({ModelSvc.NewSingleMsgModel, ModelSvc.NewMessageVersionsModel});
}

}  // namespace morvela::synclog
