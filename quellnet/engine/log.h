#pragma once

// The engine's process-wide leveled logger. The engine, the overlay and the IM packages write
// through it; it exists from the first GlobalInit on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/format/printf.h"

namespace quellnet::engine {

inline constexpr int LevelError = 3;
inline constexpr int LevelWarn = 4;
inline constexpr int LevelInfo = 6;
inline constexpr int LevelDebug = 7;

// A printf-style literal checked against the arguments A... at compile time, with the place it
// was written.
template <class... A>
using LogFormat = platform::format::PrintfFormat<A...>;

class LeveledLogger {
 public:
  explicit LeveledLogger(int64_t queueLength) : queueLength_(queueLength) {}
  ~LeveledLogger() { DelLoggers(); }
  LeveledLogger(const LeveledLogger&) = delete;
  LeveledLogger& operator=(const LeveledLogger&) = delete;

  // Adds an output: "console" (standard output) or "file" (config is the file path). Each kind
  // at most once.
  platform::error::Error SetLogger(std::string_view kind, std::string_view config);
  void DelLoggers();
  void SetLevel(int level);
  int GetLevel() const;
  bool HasOutput(std::string_view kind) const;
  // Whether lines carry the calling place.
  void EnableFuncCallDepth(bool on);

  // Writes one line at level when the logger's level is at least level.
  void Write(int level, std::string_view text, const std::source_location& loc);

  template <class... A>
  void Error(LogFormat<A...> f, const A&... a) {
    Emit(LevelError, f, a...);
  }
  template <class... A>
  void Warn(LogFormat<A...> f, const A&... a) {
    Emit(LevelWarn, f, a...);
  }
  template <class... A>
  void Info(LogFormat<A...> f, const A&... a) {
    Emit(LevelInfo, f, a...);
  }
  template <class... A>
  void Debug(LogFormat<A...> f, const A&... a) {
    Emit(LevelDebug, f, a...);
  }

 private:
  // Never throws a formatting error: a text that still fails to format is written raw, with
  // its arguments.
  template <class... A>
  void Emit(int level, const LogFormat<A...>& f, const A&... a) {
    if (level > GetLevel()) return;
    Write(level, platform::format::Sprintf(f, a...), f.loc);
  }

  struct Output {
    std::string kind;
    std::string path;  // file outputs
    int fd = -1;       // a file output's file, open from SetLogger on; -1: opened per line
  };

  [[maybe_unused]] const int64_t queueLength_;  // lines are written at once, so no queue is kept
  mutable std::mutex mu_;
  int level_ = LevelDebug;
  bool callDepth_ = false;
  std::vector<Output> outputs_;
};

// The logger, or nullptr before the first GlobalInit.
LeveledLogger* Log();

// (Re)configures the logger: creates it on first use; when a new non-empty path replaces an
// earlier one, drops every output but a console one; adds the output of kind with path; sets
// the level ("info", "warn", "debug" or "error").
platform::error::Error GlobalInit(std::string_view kind, std::string_view path,
                                  std::string_view level, int64_t length);

}  // namespace quellnet::engine
