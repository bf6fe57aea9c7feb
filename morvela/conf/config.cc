#include "morvela/conf/config.h"

#include <fmt/format.h>

#include <cstdio>

#include "platform/config/yaml_schema.h"

namespace morvela::conf {

Config C;

Config LoadConfigFile(const std::string& path) {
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
  platform::config::Schema root;
  root.Int("Node", &c.Node).Section("Mysql", mysql).Section("Mongo", mongo).Section("Redis", redis);

  for (const auto& err : platform::config::DecodeFile(path, root)) {
    std::fputs((err.Text() + "\n").c_str(), stdout);
  }
  std::fflush(stdout);
  return c;
}

void LoadConfig() { C = LoadConfigFile("config.yaml"); }

std::string FormatMysqlUrl(const Config& c) {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=true&loc=Local", c.Mysql.User,
                     c.Mysql.Pass, c.Mysql.Ip, c.Mysql.Port, c.Mysql.DbName);
}

}  // namespace morvela::conf
