#pragma once

// The engine's queue logger: entries are put on a bounded queue and one task writes them, in
// order, to the console and/or a file.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quellnet::engine {

inline constexpr int LOG_default = 0;
inline constexpr int LOG_console = 1;
inline constexpr int LOG_file = 2;
inline constexpr int LOG_console_and_file = 3;

inline constexpr int log_level_info = 1;
inline constexpr int log_level_debug = 2;
inline constexpr int log_level_warning = 3;
inline constexpr int log_level_error = 4;

struct LogOne {
  std::chrono::system_clock::time_point date;
  int logLevel = 0;
  int t = 0;         // 0: the queue's kind
  std::string text;  // the entry's formatted message
};

class LogQueue {
 public:
  static constexpr size_t kCapacity = 10000;

  LogQueue(int t, std::string filepath);
  ~LogQueue();
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;

  // Queues an entry, waiting while the queue is full.
  void Put(LogOne one);
  // Writes one entry now.
  void pro(const LogOne& one);
  // The line pro writes for an entry (without the console's extra line break).
  static std::string Line(const LogOne& one);

  const int t;
  const std::string filepath;

 private:
  void waite(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::deque<LogOne> queue_;
  std::jthread writer_;  // last: stopped before the queue goes
};

std::unique_ptr<LogQueue> NewLog(int t, std::string filepath);

// The engine's queue logger (console kind, file "log.txt"), created on first use.
LogQueue& NLog();

// Appends text to the file, creating it (owner read-write, others read) when missing. A file
// that cannot be written loses the text silently.
void tracefile(const std::string& path, std::string_view text);

// "2006-01-02 15:04:05.000" in local time.
std::string FormatDate(std::chrono::system_clock::time_point t);

}  // namespace quellnet::engine
