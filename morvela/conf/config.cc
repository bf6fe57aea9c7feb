/*
 * Turns a YAML file into a Config and judges whether the result is enough for a given mode.
 * Schemas tie each key to the address of a field, and one DecodeFile call writes through them.
 * Loading reports problems on standard output without failing, so a caller learns from
 * CheckForMode, run after loading, that a needed value is absent or out of range.
 */
#include "morvela/conf/config.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/config/yaml_schema.h"

namespace morvela::conf {

Config C;

Config LoadConfigFile(const std::string& path) {
  // The schemas below take the addresses of c's fields, so c has to stay in place until DecodeFile
  // is done.
  Config c;
  platform::config::Schema mysql;
  mysql.Text("Ip", &c.Mysql.Ip)
      .Int("Port", &c.Mysql.Port)
      .Text("User", &c.Mysql.User)
      .Text("Pass", &c.Mysql.Pass)
      .Text("DbName", &c.Mysql.DbName);
  platform::config::Schema mongo;
  mongo.Text("Uri", &c.Mongo.Uri)
      .Text("SingleMsg", &c.Mongo.SingleMsg)
      .Text("GroupMsg", &c.Mongo.GroupMsg);
  platform::config::Schema redis;
  redis.Text("Addr", &c.Redis.Addr).Text("Pass", &c.Redis.Pass);
  platform::config::Schema limits;
  limits.Int("ConnectTimeout", &c.Limits.ConnectTimeout)
      .Int("CallTimeout", &c.Limits.CallTimeout)
      .Int("RetryTotal", &c.Limits.RetryTotal)
      .Int("MaxFailures", &c.Limits.MaxFailures);
  platform::config::Schema root;
  root.Int("Node", &c.Node)
      .Section("Mysql", mysql)
      .Section("Mongo", mongo)
      .Section("Redis", redis)
      .Section("Limits", limits);

  for (const auto& err : platform::config::DecodeFile(path, root)) {
    std::fputs((err.Text() + "\n").c_str(), stdout);
  }
  // Standard output may be buffered when it is no terminal; flushing gets the reports out before
  // the run goes on.
  std::fflush(stdout);
  return c;
}

void LoadConfig() { C = LoadConfigFile("config.yaml"); }

std::string CheckForMode(const Config& c, const std::string& mode) {
  auto missing = [](const char* key) { return fmt::format("config: {} is not set", key); };
  const LimitsConfig& l = c.Limits;
  // Checked before the mode is looked at, so "seq" is held to it too. A limit absent from the file
  // keeps its default and passes, while a written 0 is refused.
  for (auto [key, v] : {std::pair{"Limits.ConnectTimeout", l.ConnectTimeout},
                        {"Limits.CallTimeout", l.CallTimeout},
                        {"Limits.RetryTotal", l.RetryTotal},
                        {"Limits.MaxFailures", l.MaxFailures}}) {
    // Past a day a wait is no bound; the drivers also take these as 32-bit values.
    if (v < 1 || v > 86'400'000) return fmt::format("config: {} must be from 1 to 86400000", key);
  }
  // "seq" touches Redis and its stores only; the other modes and the set-up reach MySQL.
  if (mode == "seq") return {};
  if (c.Mysql.Ip.empty()) return missing("Mysql.Ip");
  // A Port that was never set is 0 and is caught by the same test.
  if (c.Mysql.Port < 1 || c.Mysql.Port > 65535) {
    return "config: Mysql.Port must be a port number (1 to 65535)";
  }
  if (c.Mysql.User.empty()) return missing("Mysql.User");
  if (c.Mysql.DbName.empty()) return missing("Mysql.DbName");
  if (mode != "sync") return {};
  if (c.Mongo.SingleMsg.empty()) return missing("Mongo.SingleMsg");
  if (c.Mongo.GroupMsg.empty()) return missing("Mongo.GroupMsg");
  return {};
}

std::string FormatMysqlUrl(const Config& c) {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=true&loc=Local", c.Mysql.User,
                     c.Mysql.Pass, c.Mysql.Ip, c.Mysql.Port, c.Mysql.DbName);
}

}  // namespace morvela::conf
