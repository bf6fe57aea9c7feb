#pragma once

#include <cstdint>
#include <string>

namespace morvela::conf {

struct MysqlConfig {
  std::string Ip;
  int64_t Port = 0;
  std::string User;
  std::string Pass;
  std::string DbName;
};

struct MongoConfig {
  std::string Uri;
  std::string SingleMsg;  // collection of single-chat messages
  std::string GroupMsg;   // collection of group-chat messages
};

struct RedisConfig {
  std::string Addr;  // host:port
  std::string Pass;
};

// How long the import waits on its servers, in milliseconds, and when it gives up on one.
struct LimitsConfig {
  int64_t ConnectTimeout = 3000;  // making a connection (and MongoDB's server selection)
  int64_t CallTimeout = 5000;     // one call's reply
  int64_t RetryTotal = 10000;     // retrying one log entry while its server is unreachable
  // Calls to one server that failed in a row, across all replay tasks, before the mode stops.
  int64_t MaxFailures = 20;
};

// The settings of config.yaml. There are no defaults but for Limits: what the file does not set
// stays zero.
struct Config {
  int64_t Node = 0;  // this node's number, compared with the cluster claims in Redis
  MysqlConfig Mysql;
  MongoConfig Mongo;
  RedisConfig Redis;
  LimitsConfig Limits;
};

// The process-wide settings, filled once by LoadConfig at start and only read afterwards.
extern Config C;

// Reads config.yaml of the working directory into C. A file that cannot be read, or values that
// do not fit their fields, are reported one line each on standard output, and the run goes on
// with what could be decoded.
void LoadConfig();

// LoadConfig's work for a file of any name.
Config LoadConfigFile(const std::string& path);

// The first setting that mode ("seq", "sync", "group" or anything else for the set-up alone)
// needs and that is missing or out of range, as one line naming the key; empty when all are
// usable.
std::string CheckForMode(const Config& c, const std::string& mode);

// The MySQL data source name "user:pass@tcp(host:port)/db?..." that callers of this text expect.
// Nothing is escaped and it holds the password, so it is for no connection and no message.
std::string FormatMysqlUrl(const Config& c);

}  // namespace morvela::conf
