/*
 * Connects the import to MySQL, Redis and MongoDB and fills ModelSvc with the models built on
 * them. NewModel works in order: the MySQL handle, the row models that share it and the cache
 * settings, the MongoDB client and its two message models, and last the hand-over to the send and
 * group handlers. Any step that fails ends the process, so once NewModel returns each slot has
 * been assigned.
 */
#include "morvela/synclog/models.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <string>

#include "morvela/synclog/group_handlers.h"
#include "morvela/synclog/send_msg.h"
#include "platform/log/abnormal_stop.h"
#include "platform/mongo/client.h"
#include "platform/redis/client.h"
#include "platform/sql/sql.h"

namespace morvela::synclog {

// Its pointers are null until NewModel has run.
models ModelSvc;

namespace {

// The database name of both message collections.
constexpr const char* kMessageDb = "Message";

[[noreturn]] void Stop(const std::string& text) { platform::log::AbnormalStop(text, 1); }

// Whole seconds for the MySQL client, at least one.
unsigned Seconds(int64_t ms) {
  // Rounds up, so that a wait is not cut short: 1500 ms becomes 2 s and 1000 ms stays 1 s, while 0
  // is lifted to 1 s.
  return static_cast<unsigned>(std::max<int64_t>(1, (ms + 999) / 1000));
}

}  // namespace

platform::redis::Options RedisOptions(const conf::Config& c) {
  platform::redis::Options o;
  o.addr = c.Redis.Addr;
  o.password = c.Redis.Pass;
  // The client has one timeout for both connecting and calling, so the longer limit is taken: 2000
  // and 5000 ms give 5000.
  o.timeout = std::chrono::milliseconds(std::max(c.Limits.ConnectTimeout, c.Limits.CallTimeout));
  return o;
}

void NewModel(const conf::Config& c, bool pingMysql) {
  const conf::LimitsConfig& limits = c.Limits;
  platform::sql::Config sqlCfg;
  sqlCfg.connectTimeoutSeconds = Seconds(limits.ConnectTimeout);
  sqlCfg.readTimeoutSeconds = sqlCfg.writeTimeoutSeconds = Seconds(limits.CallTimeout);
  sqlCfg.host = c.Mysql.Ip;
  sqlCfg.port = static_cast<unsigned>(c.Mysql.Port);
  sqlCfg.user = c.Mysql.User;
  sqlCfg.password = c.Mysql.Pass;
  sqlCfg.database = c.Mysql.DbName;
  auto db = platform::sql::DB::Open(sqlCfg);
  if (!db) Stop(db.error().Text());
  if (pingMysql) {
    if (auto err = (*db)->Ping()) Stop("mysql: " + err.Text());
  }
  // The row cache: one Redis node, checked with a ping as each row model is built.
  const model::CacheConf cache{RedisOptions(c)};
  // Stop does not return, so the dereference below it is reached only with a built model. The slot
  // takes over the pointer by move.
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
  // The process's client for the URI is made here first, so that both get its bounded waits.
  platform::mongo::Timeouts waits{static_cast<int>(limits.ConnectTimeout),
                                  static_cast<int>(limits.ConnectTimeout),
                                  static_cast<int>(limits.CallTimeout)};
  // The client is not kept here; the call matters for its effect and its error. Moving it below
  // the two builds would let them make the client without these waits.
  if (auto client = platform::mongo::Client::ForURI(c.Mongo.Uri, waits); !client) {
    Stop(client.error().Text());
  }
  build(mongo::NewSingleMsgModel(c.Mongo.Uri, kMessageDb, c.Mongo.SingleMsg),
        ModelSvc.NewSingleMsgModel);
  build(mongo::NewGroupMsgModel(c.Mongo.Uri, kMessageDb, c.Mongo.GroupMsg),
        ModelSvc.NewGroupMsgModel);

  // These calls copy the shared pointers as they are now, so they must follow the builds: made
  // earlier, they would pass on null models. Both sets get the same message-versions model, and a
  // later change to a ModelSvc slot would not reach them.
  SetSendMsgModels({ModelSvc.NewSingleMsgModel, ModelSvc.NewMessageVersionsModel});
  SetGroupModels({ModelSvc.NewGroupsModel, ModelSvc.NewGroupUsersModel,
                  ModelSvc.NewMessageVersionsModel, ModelSvc.NewGroupMsgModel});
}

}  // namespace morvela::synclog
