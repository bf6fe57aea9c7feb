/*
 * Builds the tests' connection settings from the test environment through testenv::Get, which
 * aborts the test binary when a setting is missing.
 */
#pragma once

#include <string>

#include "platform/sql/sql.h"
#include "platform/testenv/testenv.h"

namespace platform::sql {

// The settings of the test MariaDB server (tests only).
inline Config TestConfig(size_t poolSize = 8) {
  Config cfg;
  cfg.host = platform::testenv::Get("MORVELA_MYSQL_HOST");
  // stoul throws when the setting does not begin with a number.
  cfg.port = static_cast<unsigned>(std::stoul(platform::testenv::Get("MORVELA_MYSQL_PORT")));
  cfg.user = platform::testenv::Get("MORVELA_MYSQL_USER");
  cfg.password = platform::testenv::Get("MORVELA_MYSQL_PASS");
  cfg.database = platform::testenv::Get("MORVELA_MYSQL_DB");
  cfg.poolSize = poolSize;
  return cfg;
}

}  // namespace platform::sql
