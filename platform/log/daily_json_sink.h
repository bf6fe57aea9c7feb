#pragma once

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error/error.h"
#include "platform/log/json_line.h"

namespace platform::log {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// A sink that writes one JSON line per message to DIR/BASE.log and starts a new file at each
// local day boundary. The finished day's file becomes DIR/BASE-YYYY-MM-DD.log and, with
// compression on, is gzip-compressed to ".gz" on a background thread so that logging never
// waits for it. Rotated files are kept without limit.
class DailyJsonSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // clock gives the time of each line and decides the rotation; empty means the system clock.
  static error::Result<std::shared_ptr<DailyJsonSink>> Open(std::string dir, std::string base,
                                                            bool compress, WallClock clock = {});
  ~DailyJsonSink() override;

  const std::string& path() const { return path_; }
  // Waits until every rotated file handed to compression is compressed.
  void WaitCompressed();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  DailyJsonSink(std::string dir, std::string base, bool compress, WallClock clock);
  error::Error Start();
  error::Error OpenCurrentLocked();
  void RotateLocked(int toDay);
  void Compress(std::string path);
  void CompressLoop();

  const std::string dir_;
  const std::string base_;
  const std::string path_;
  const bool compress_;
  const WallClock clock_;
  std::FILE* file_ = nullptr;
  int day_ = 0;  // local date of the current file as yyyymmdd
  JsonLineWriter lines_;
  std::string line_;  // the line being written, its buffer kept from line to line
  bool writeFailed_ = false;

  std::mutex cmu_;
  std::condition_variable cwake_;
  std::condition_variable cidle_;
  std::deque<std::string> queue_;
  bool compressing_ = false;
  bool stop_ = false;
  std::thread compressor_;
};

}  // namespace platform::log
