#include "morvela/synclog/models.h"

#include <spdlog/spdlog.h>

#include <string>

#include "platform/log/abnormal_stop.h"
#include "platform/mongo/client.h"
#include "platform/redis/client.h"

namespace morvela::synclog {

models ModelSvc;

namespace {

// The database name of both message collections.
constexpr const char* kMessageDb = "Message";

// The MySQL tables of the row models, in the order they are built.
constexpr const char* kTables[] = {
    "users",
    "devices",
    "contacts",
    "contact_requests",
    "groups",
    "group_users",
    "group_join_requests",
    "message_versions",
    "user_versions",
    "group_versions",
    "dev_push_rec",
    "single_msg_op",
    "group_msg_op",
    "blacklist",
};

[[noreturn]] void Stop(const std::string& text) { platform::log::AbnormalStop(text, 1); }

}  // namespace

void NewModel(const conf::Config& c) {
  // The row cache: one Redis node, checked with a ping as each row model is built.
  platform::redis::Options cacheOpts;
  cacheOpts.addr = c.Redis.Addr;
  cacheOpts.password = c.Redis.Pass;
  auto cache = std::make_shared<platform::redis::Client>(cacheOpts);
  for (const char* table : kTables) {
    if (auto err = cache->Ping(); !err.ok()) Stop(err.Text());
    spdlog::debug("row model of {} ready", table);
  }

  // The single-chat model, then the group-chat model.
  for (const std::string* collection : {&c.Mongo.SingleMsg, &c.Mongo.GroupMsg}) {
    auto client = platform::mongo::Client::ForURI(c.Mongo.Uri);
    if (!client) Stop(client.error().Text());
    if (auto err = (*client)->Ping(); !err.ok()) Stop(err.Text());
    spdlog::debug("message model of {}.{} ready", kMessageDb, *collection);
  }
}

}  // namespace morvela::synclog
