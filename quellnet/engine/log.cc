/*
 * Keeps one process-wide logger and sends each formatted line to its console and file outputs.
 * GlobalInit creates the logger on its first call, adds the requested output and sets the
 * threshold; until then Log() returns null. Write filters by level, builds the line once and hands
 * it to each output in turn. One mutex guards the outputs, the level and the call-site switch, so
 * lines do not interleave and no descriptor is closed during a write.
 */
#include "quellnet/engine/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "quellnet/engine/log_queue.h"

namespace quellnet::engine {

using platform::error::Error;

namespace {

// Read by every task without a lock; made once and never destroyed, so that tasks still
// logging while the process ends find it.
std::atomic<LeveledLogger*>& Instance() {
  static std::atomic<LeveledLogger*> log{nullptr};
  return log;
}

std::string& LastLogPath() {
  static std::string path;
  return path;
}

const char* Tag(int level) {
  switch (level) {
    case LevelError:
      return "[E]";
    case LevelWarn:
      return "[W]";
    case LevelInfo:
      return "[I]";
    case LevelDebug:
      return "[D]";
  }
  return "[?]";
}

// Loops because write may accept only part: if 60 of 100 bytes go out, the next pass sends the
// other 40. An error or a zero result drops the rest of the line without a report.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Holds at most one output per kind. The checks come before the open, so a refused call leaves the
// outputs as they were. A failed open is not an error here: the output is still added.
Error LeveledLogger::SetLogger(std::string_view kind, std::string_view config) {
  std::lock_guard lock(mu_);
  if (kind != "console" && kind != "file") {
    return Error::New(fmt::format("logs: unknown output kind \"{}\"", kind));
  }
  for (const Output& o : outputs_) {
    if (o.kind == kind) {
      return Error::New(fmt::format("logs: duplicate output kind \"{}\" (set before)", kind));
    }
  }
  if (kind == "file" && config.empty()) return Error::New("logs: file output without a path");
  Output o{std::string(kind), std::string(config)};
  // Kept open, so that a line costs one write; a file that cannot be opened yet is tried again
  // at each line.
  if (kind == "file")
    o.fd = ::open(o.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  outputs_.push_back(std::move(o));
  return {};
}

void LeveledLogger::DelLoggers() {
  std::lock_guard lock(mu_);
  for (const Output& o : outputs_) {
    if (o.fd >= 0) ::close(o.fd);
  }
  outputs_.clear();
}

void LeveledLogger::SetLevel(int level) {
  std::lock_guard lock(mu_);
  level_ = level;
}

int LeveledLogger::GetLevel() const {
  std::lock_guard lock(mu_);
  return level_;
}

bool LeveledLogger::HasOutput(std::string_view kind) const {
  std::lock_guard lock(mu_);
  for (const Output& o : outputs_) {
    if (o.kind == kind) return true;
  }
  return false;
}

void LeveledLogger::EnableFuncCallDepth(bool on) {
  std::lock_guard lock(mu_);
  callDepth_ = on;
}

void LeveledLogger::Write(int level, std::string_view text, const std::source_location& loc) {
  std::lock_guard lock(mu_);
  // A larger number means a more detailed level, so anything above the threshold is dropped before
  // formatting.
  if (level > level_) return;
  std::string line = FormatDate(std::chrono::system_clock::now());
  line += ' ';
  line += Tag(level);
  if (callDepth_) line += fmt::format(" [{}:{}]", BaseName(loc.file_name()), loc.line());
  line += ' ';
  line += text;
  line += '\n';
  for (const Output& o : outputs_) {
    if (o.kind == "console") {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    } else if (o.fd >= 0) {
      WriteAll(o.fd, line);
    } else {
      // Reached for a file whose open failed in SetLogger; this call gets the path instead of a
      // descriptor.
      tracefile(o.path, line);
    }
  }
}

LeveledLogger* Log() { return Instance().load(std::memory_order_acquire); }

Error GlobalInit(std::string_view kind, std::string_view path, std::string_view level,
                 int64_t length) {
  std::string& last = LastLogPath();
  // True only when one non-empty path replaces another: "a.log" then "b.log" counts, a first call
  // or a repeated "a.log" does not.
  bool change = !last.empty() && !path.empty() && last != path;
  last = std::string(path);
  LeveledLogger* log = Log();
  if (log == nullptr) {
    log = new LeveledLogger(length);
    // The release store pairs with the acquire load in Log(), so a thread that sees the pointer
    // also sees the constructed logger.
    Instance().store(log, std::memory_order_release);
  } else if (change) {
    int keep = log->GetLevel();
    log->DelLoggers();
    log->SetLevel(keep);
    log->SetLogger("console", "");
  }
  log->EnableFuncCallDepth(true);
  // Repeating a call with the same kind and path ends here with the duplicate error, before the
  // level is looked at.
  if (Error err = log->SetLogger(kind, path)) {
    log->Error("Log.SetLogger err:%s", err.Text());
    return err;
  }
  if (level == "info") {
    log->SetLevel(LevelInfo);
  } else if (level == "warn") {
    log->SetLevel(LevelWarn);
  } else if (level == "debug") {
    log->SetLevel(LevelDebug);
  } else if (level == "error") {
    log->SetLevel(LevelError);
  } else {
    // The output added above stays in place and the threshold keeps its earlier value.
    return Error::New("Unprocessed logging level");
  }
  return {};
}

}  // namespace quellnet::engine
