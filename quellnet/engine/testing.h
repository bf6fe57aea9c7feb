#pragma once

// Helpers of the engine's tests and benchmarks: an in-memory byte source, the process-wide log
// set up to a file that a test reads back, and the process's own figures.

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/testenv/testenv.h"
#include "quellnet/engine/conn.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/testing/test_log.h"

namespace quellnet::engine::testing {

// Reads from a fixed string; its end is the stream's end.
class StringStream final : public ByteStream {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    if (pos_ == data_.size()) return ErrEndOfStream;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n < buf.size() ? ErrUnexpectedEnd : platform::error::Error();
  }
  platform::error::Error WriteAll(std::string_view) override { return {}; }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "mem:0"; }
  size_t Pos() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// The engine's log written to one file for the whole test binary: the test setting's when that
// turned the logger on.
inline const std::string& LogFile() {
  static std::string path = [] {
    if (std::string on = TestLogFile(); !on.empty()) return on;
    std::string p = platform::testenv::TempDir("engine-log") + "/engine.log";
    GlobalInit("file", p, "debug", 1);
    return p;
  }();
  return path;
}

inline std::string LogText() {
  std::ifstream in(LogFile());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A number field of /proc/self/status ("Threads", "VmRSS" and "VmHWM" in KiB), -1 when absent.
inline long ProcStatus(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

inline int CountIn(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    n++;
  }
  return n;
}

}  // namespace quellnet::engine::testing
