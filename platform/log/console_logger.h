#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.h"
#include "platform/log/daily_json_sink.h"

namespace platform::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// The key names of a console entry.
inline constexpr std::string_view kTimeKey = "t";
inline constexpr std::string_view kLevelKey = "l";
inline constexpr std::string_view kMessageKey = "m";
inline constexpr std::string_view kCallerKey = "c";
inline constexpr std::string_view kErrorKey = "e";

class ConsoleLogger;

// One entry being built: {"l":level, the caller's fields in order, "t", "c", "m"}. Nothing is
// written until Msg or Send finishes it, and an entry dropped unfinished writes nothing.
class Entry {
 public:
  // A moved-from entry is finished, so only one of the two can write.
  Entry(Entry&& o) noexcept
      : logger_(std::exchange(o.logger_, nullptr)), loc_(o.loc_), buf_(std::move(o.buf_)) {}
  Entry& operator=(Entry&& o) noexcept {
    logger_ = std::exchange(o.logger_, nullptr);
    loc_ = o.loc_;
    buf_ = std::move(o.buf_);
    return *this;
  }

  Entry& Str(std::string_view key, std::string_view value);
  Entry& Int(std::string_view key, int64_t value);
  Entry& Uint(std::string_view key, uint64_t value);
  Entry& Bool(std::string_view key, bool value);
  // The error's text under "e"; success adds nothing.
  Entry& Err(const error::Error& err);

  // Finishes the entry; an empty message leaves "m" out.
  void Msg(std::string_view msg);
  void Send() { Msg({}); }
  template <class... A>
  void Msgf(fmt::format_string<A...> f, A&&... args) {
    Msg(fmt::format(f, std::forward<A>(args)...));
  }

 private:
  friend class ConsoleLogger;
  Entry(const ConsoleLogger* logger, Level level, std::source_location loc);
  void Key(std::string_view key);

  const ConsoleLogger* logger_;  // null once finished, or for a discarding logger
  std::source_location loc_;
  std::string buf_;
};

// A structured logger writing one JSON object per line. Every level passes. Each entry reaches
// the writer in a single call, so lines of concurrent entries never interleave.
class ConsoleLogger {
 public:
  using Writer = std::function<void(std::string_view)>;

  // An empty writer discards every entry; an empty clock is the system clock.
  explicit ConsoleLogger(Writer writer, WallClock clock = {});

  Entry At(Level level, std::source_location loc = std::source_location::current()) const {
    return Entry(writer_ ? this : nullptr, level, loc);
  }
  Entry Trace(std::source_location loc = std::source_location::current()) const {
    return At(Level::kTrace, loc);
  }
  Entry Debug(std::source_location loc = std::source_location::current()) const {
    return At(Level::kDebug, loc);
  }
  Entry Info(std::source_location loc = std::source_location::current()) const {
    return At(Level::kInfo, loc);
  }
  Entry Warn(std::source_location loc = std::source_location::current()) const {
    return At(Level::kWarn, loc);
  }
  Entry Error(std::source_location loc = std::source_location::current()) const {
    return At(Level::kError, loc);
  }
  Entry Fatal(std::source_location loc = std::source_location::current()) const {
    return At(Level::kFatal, loc);
  }
  Entry Panic(std::source_location loc = std::source_location::current()) const {
    return At(Level::kPanic, loc);
  }

 private:
  friend class Entry;
  void Finish(std::string& buf, std::source_location loc, std::string_view msg) const;

  Writer writer_;
  WallClock clock_;
};

// The process-wide console logger. Until LogBuildDefaultConsole has run it discards its entries.
const ConsoleLogger& LogZero();

// Makes LogZero write to standard error, times as local "YYYY-MM-DD HH:MM:SS.mmm" and callers as
// "file.cc:line".
void LogBuildDefaultConsole();

// The writer LogZero uses: the bytes in one write(2) to standard error, retried only for what a
// short write left over.
void WriteStderr(std::string_view bytes);

}  // namespace platform::log
