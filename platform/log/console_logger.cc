/*
 * Builds log entries as JSON text in a string and hands each finished line to a writer. An entry
 * starts with its level, gains fields in call order, and on Msg passes its buffer to the logger,
 * which adds time, caller and message. A null logger pointer marks an entry that is discarded or
 * already finished, and makes the field calls do nothing. The process-wide logger is an atomic
 * pointer that falls back to a discarding logger until the console one is published.
 */
#include "platform/log/console_logger.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/log/json_line.h"

namespace platform::log {

namespace {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  // Reached only by a value outside the enumerators, which then logs an empty level.
  return "";
}

// Local time to the millisecond, as "YYYY-MM-DD HH:MM:SS.mmm".
void AppendTime(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  time_t secs = system_clock::to_time_t(when);
  auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  // For 300 ms before the epoch, secs is 0 and millis is -300; the correction gives second -1 and
  // .700, so the fraction counts forward.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;  // to_time_t truncates towards zero before the epoch
  }
  tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The quotes are added by hand because the stamp holds nothing that JSON would need to escape.
  out.push_back('"');
  out.append(stamp, n);
  out += fmt::format(".{:03d}\"", millis);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// With an empty writer, At gives its entries a null logger, so Finish never calls the empty
// function.
const ConsoleLogger& Discarding() {
  static const ConsoleLogger logger{ConsoleLogger::Writer{}};
  return logger;
}

std::atomic<const ConsoleLogger*> zero{nullptr};

}  // namespace

Entry::Entry(const ConsoleLogger* logger, Level level, std::source_location loc)
    : logger_(logger), loc_(loc) {
  // A discarded entry leaves its buffer empty, so each method that adds to it must test the logger
  // first.
  if (logger_ == nullptr) return;
  buf_.reserve(128);
  buf_ += "{";
  Key(kLevelKey);
  AppendJsonString(buf_, LevelName(level));
}

void Entry::Key(std::string_view key) {
  // A buffer holding just the opening brace gets no comma; after {"l":"info" each further key
  // does.
  if (buf_.size() > 1) buf_.push_back(',');
  AppendJsonString(buf_, key);
  buf_.push_back(':');
}

Entry& Entry::Str(std::string_view key, std::string_view value) {
  if (logger_ == nullptr) return *this;
  Key(key);
  AppendJsonString(buf_, value);
  return *this;
}

Entry& Entry::Int(std::string_view key, int64_t value) {
  if (logger_ == nullptr) return *this;
  Key(key);
  buf_ += fmt::format("{}", value);
  return *this;
}

Entry& Entry::Uint(std::string_view key, uint64_t value) {
  if (logger_ == nullptr) return *this;
  Key(key);
  buf_ += fmt::format("{}", value);
  return *this;
}

Entry& Entry::Bool(std::string_view key, bool value) {
  if (logger_ == nullptr) return *this;
  Key(key);
  buf_ += value ? "true" : "false";
  return *this;
}

Entry& Entry::Err(const error::Error& err) {
  // Returns before the text is fetched, so callers can pass a result without testing it.
  if (err.ok()) return *this;
  return Str(kErrorKey, err.Text());
}

void Entry::Msg(std::string_view msg) {
  if (logger_ == nullptr) return;
  const ConsoleLogger* logger = logger_;
  // Cleared before the write, so a second Msg or Send on this entry writes nothing.
  logger_ = nullptr;
  logger->Finish(buf_, loc_, msg);
}

ConsoleLogger::ConsoleLogger(Writer writer, WallClock clock)
    : writer_(std::move(writer)), clock_(std::move(clock)) {}

void ConsoleLogger::Finish(std::string& buf, std::source_location loc, std::string_view msg) const {
  // The comma needs no test, as the level is already in the buffer.
  buf += ',';
  AppendJsonString(buf, kTimeKey);
  buf += ':';
  AppendTime(buf, clock_ ? clock_() : std::chrono::system_clock::now());
  buf += ',';
  AppendJsonString(buf, kCallerKey);
  buf += ':';
  AppendJsonString(buf, fmt::format("{}:{}", BaseName(loc.file_name()), loc.line()));
  if (!msg.empty()) {
    buf += ',';
    AppendJsonString(buf, kMessageKey);
    buf += ':';
    AppendJsonString(buf, msg);
  }
  buf += "}\n";
  // The newline is already in the buffer, so the line reaches the writer whole.
  writer_(buf);
}

void WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere left to report a console that cannot be written
    }
    // After a short write, say 100 of 300 bytes, the loop goes on with the other 200.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

const ConsoleLogger& LogZero() {
  // Acquire pairs with the release store in LogBuildDefaultConsole, so a thread that sees the
  // pointer also sees the constructed logger.
  const ConsoleLogger* l = zero.load(std::memory_order_acquire);
  return l != nullptr ? *l : Discarding();
}

void LogBuildDefaultConsole() {
  // Built on the first call only; later calls publish the same pointer again.
  static const ConsoleLogger console{WriteStderr};
  zero.store(&console, std::memory_order_release);
}

}  // namespace platform::log
