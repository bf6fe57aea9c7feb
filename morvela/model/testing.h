#pragma once

// Test fixtures of the row models: a fresh database with the schema and a private Redis
// database for the row cache (Redis has 16: each test binary takes its own), so that test
// binaries running at once never share rows or keys.

#include <cstdlib>
#include <string>

#include "morvela/model/models.h"
#include "morvela/model/schema.h"
#include "platform/sql/testing.h"

namespace morvela::model::testing {

struct Env {
  std::shared_ptr<platform::sql::DB> db;
  CacheConf cache;
  std::shared_ptr<platform::redis::Client> redis;
};

inline Env FreshEnv(const std::string& database, int redisDb) {
  auto cfg = platform::sql::TestConfig(8);
  cfg.database.clear();
  auto admin = *platform::sql::DB::Open(cfg);
  (void)admin->Exec("drop database if exists `" + database + "`");
  if (!admin->Exec("create database `" + database + "`")) std::abort();
  cfg.database = database;
  Env env;
  env.db = *platform::sql::DB::Open(cfg);
  std::string src = platform::testenv::Get("MORVELA_SOURCE_DIR");
  if (Error err = ApplySchema(*env.db, src + "/morvela/model/schema.sql")) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::abort();
  }
  platform::redis::Options ro;
  ro.addr = platform::testenv::Get("MORVELA_REDIS_ADDR");
  ro.db = redisDb;
  env.cache = {ro};
  env.redis = std::make_shared<platform::redis::Client>(ro);
  std::string_view flush[] = {"FLUSHDB"};
  if (auto r = env.redis->Do(flush); !r) {
    std::fprintf(stderr, "FLUSHDB of Redis database %d: %s\n", redisDb, r.error().Text().c_str());
    std::abort();
  }
  return env;
}

}  // namespace morvela::model::testing
