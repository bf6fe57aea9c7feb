#pragma once

#include <string>

#include "platform/error/error.h"
#include "platform/log/daily_json_sink.h"

namespace platform::log {

struct FileLogConfig {
  std::string mode = "file";  // the only mode there is: structured lines in files
  std::string path = "./logs";
  std::string level = "info";  // trace, debug, info, warning, error or critical
  bool compress = true;        // gzip the rotated files
  WallClock clock;             // empty: the system clock
};

// Installs the file logger as spdlog's default logger, so that spdlog::info(...) and friends
// write JSON lines to PATH/morvela.log with daily rotation. Lines are flushed every second and at
// once from level warning up.
error::Error SetupFileLogger(const FileLogConfig& cfg);

}  // namespace platform::log
