/*
 * Builds log lines and writes them from one background thread. Put stores entries in a queue that
 * waite empties in order, handing each to pro, which has Line build the text and then picks the
 * outputs. tracefile opens and closes the file for each entry. The queue is shared under mu_, and
 * changed_ serves both directions: waiting for room and waiting for entries.
 */
#include "quellnet/engine/log_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fmt/format.h"

namespace quellnet::engine {

std::string FormatDate(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // Before the epoch the remainder is negative: -1 becomes 999, which keeps the field at three
  // digits.
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void tracefile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

LogQueue::LogQueue(int kind, std::string path)
    : t(kind), filepath(std::move(path)), writer_([this](std::stop_token s) { waite(s); }) {}

// Returns only after writer_ has been joined, and waite first writes what is still queued.
LogQueue::~LogQueue() {
  writer_.request_stop();
  changed_.notify_all();
}

void LogQueue::Put(LogOne one) {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return queue_.size() < kCapacity; });
    queue_.push_back(std::move(one));
  }
  changed_.notify_all();
}

std::string LogQueue::Line(const LogOne& one) {
  const char* tag;
  switch (one.logLevel) {
    case log_level_info:
      tag = " [I] ";
      break;
    case log_level_debug:
      tag = " [D] ";
      break;
    case log_level_warning:
      tag = " [W] ";
      break;
    case log_level_error:
      tag = " [E] ";
      break;
    default:
      tag = " [?] ";
      break;
  }
  return FormatDate(one.date) + tag + one.text + "\n";
}

void LogQueue::pro(const LogOne& one) {
  std::string line = Line(one);
  switch (one.t != 0 ? one.t : t) {
    case LOG_file:
      tracefile(filepath, line);
      break;
    case LOG_console_and_file:
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
      tracefile(filepath, line);
      break;
    default:
      break;  // console-only entries are not written by the queue
  }
}

void LogQueue::waite(std::stop_token stop) {
  for (;;) {
    LogOne one;
    {
      std::unique_lock lock(mu_);
      // The wait gives false only when a stop is requested and the queue is empty, so a stop loses
      // no queued entry.
      if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      one = std::move(queue_.front());
      queue_.pop_front();
    }
    changed_.notify_all();
    // Written without the lock, so slow output does not hold up Put while there is room.
    pro(one);
  }
}

std::unique_ptr<LogQueue> NewLog(int t, std::string filepath) {
  return std::make_unique<LogQueue>(t, std::move(filepath));
}

LogQueue& NLog() {
  static LogQueue* queue = NewLog(LOG_console, "log.txt").release();  // lives with the process
  return *queue;
}

}  // namespace quellnet::engine
