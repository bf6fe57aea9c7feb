/*
 * Turns each log message into one JSON line and appends it to the current day's file. The local
 * date returned with the line is compared with day_, and a difference moves the file aside before
 * the line is written. mutex_, the base sink's lock, is held wherever file_, day_ and line_ are
 * used. Finished files go by path through queue_, guarded by cmu_, to one background thread that
 * gzips them. Where both locks are held, mutex_ is taken first.
 */
#include "platform/log/daily_json_sink.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/log/gzip_file.h"
#include "platform/log/json_line.h"

namespace platform::log {

namespace fs = std::filesystem;

namespace {

// Packs the date into one integer that sorts in date order: 9 March 2026 gives 20260000 + 300 + 9
// = 20260309. It must match the form JsonLineWriter::Append returns, as sink_it_ compares the two.
int LocalDay(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

int LocalDay(std::chrono::system_clock::time_point t) {
  return LocalDay(std::chrono::system_clock::to_time_t(t));
}

}  // namespace

DailyJsonSink::DailyJsonSink(std::string dir, std::string base, bool compress, WallClock clock)
    : dir_(std::move(dir)),
      base_(std::move(base)),
      path_((fs::path(dir_) / (base_ + ".log")).string()),
      compress_(compress),
      clock_(clock ? std::move(clock)
                   : WallClock([] { return std::chrono::system_clock::now(); })) {}

error::Result<std::shared_ptr<DailyJsonSink>> DailyJsonSink::Open(std::string dir, std::string base,
                                                                  bool compress, WallClock clock) {
  std::shared_ptr<DailyJsonSink> sink(
      new DailyJsonSink(std::move(dir), std::move(base), compress, std::move(clock)));
  // If Start fails after launching the thread, dropping the sink here runs the destructor, which
  // joins it.
  if (auto err = sink->Start(); !err.ok()) return error::Fail(err);
  return sink;
}

error::Error DailyJsonSink::Start() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return error::Error::New("create log directory " + dir_ + ": " + ec.message());
  if (compress_) compressor_ = std::thread([this] { CompressLoop(); });

  std::lock_guard lock(mutex_);
  // Rotated files that an earlier run had no time to compress.
  if (compress_) {
    std::string prefix = base_ + "-";
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.starts_with(prefix) && name.ends_with(".log")) {
        Compress(e.path().string());
      }
    }
  }
  day_ = LocalDay(clock_());
  // A file left by an earlier run on an earlier day belongs to that day.
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0) {
    int fileDay = LocalDay(st.st_mtime);
    if (fileDay < day_) {
      // RotateLocked names the file after day_, so day_ briefly holds the file's own date. A file
      // from 8 March found on 10 March becomes BASE-2026-03-08.log, and day_ ends as 20260310.
      int today = day_;
      day_ = fileDay;
      RotateLocked(today);
    }
  }
  if (file_ == nullptr) return OpenCurrentLocked();
  return {};
}

DailyJsonSink::~DailyJsonSink() {
  {
    std::lock_guard lock(mutex_);
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  if (compressor_.joinable()) {
    {
      std::lock_guard lock(cmu_);
      // Set under cmu_ so that the thread cannot test its condition, miss the change and then
      // sleep through the notify.
      stop_ = true;
    }
    cwake_.notify_all();
    compressor_.join();
  }
}

error::Error DailyJsonSink::OpenCurrentLocked() {
  file_ = std::fopen(path_.c_str(), "ab");
  if (file_ == nullptr) return error::Error::New("open " + path_ + ": " + std::strerror(errno));
  return {};
}

void DailyJsonSink::RotateLocked(int toDay) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::string stem = (fs::path(dir_) / fmt::format("{}-{:04d}-{:02d}-{:02d}", base_, day_ / 10000,
                                                   day_ / 100 % 100, day_ % 100))
                         .string();
  // Never overwrite an earlier file of the same day (a clock set back, a second run).
  std::string target = stem + ".log";
  // The archive's name counts as taken too, since GzipFile would rename over it: with
  // -2026-03-09.log.gz present the target becomes -2026-03-09.1.log.
  for (int i = 1; fs::exists(target) || fs::exists(target + ".gz"); i++) {
    target = fmt::format("{}.{}.log", stem, i);
  }
  std::error_code ec;
  if (fs::exists(path_, ec)) {
    fs::rename(path_, target, ec);
    // After a failed rename the old file stays at path_ and gets the new lines too; day_ still
    // moves on, so the next message does not try again.
    if (ec) {
      std::fprintf(stderr, "log rotation: rename %s: %s\n", path_.c_str(), ec.message().c_str());
    } else if (compress_) {
      Compress(target);
    }
  }
  day_ = toDay;
}

void DailyJsonSink::sink_it_(const spdlog::details::log_msg& msg) {
  auto now = clock_();
  auto level = spdlog::level::to_string_view(msg.level);
  line_.clear();
  int day = lines_.Append(line_, now, std::string_view(level.data(), level.size()),
                          std::string_view(msg.payload.data(), msg.payload.size()));
  // Any difference rotates, so a clock set back to an earlier date does as well. If opening fails,
  // the line is dropped, file_ stays null and the next message tries again.
  if (day != day_ || file_ == nullptr) {
    if (day != day_) RotateLocked(day);
    if (file_ == nullptr && !OpenCurrentLocked().ok()) {
      if (!writeFailed_) std::fprintf(stderr, "log: cannot open %s\n", path_.c_str());
      writeFailed_ = true;
      return;
    }
  }
  if (std::fwrite(line_.data(), 1, line_.size(), file_) != line_.size()) {
    if (!writeFailed_) std::fprintf(stderr, "log: write %s: %s\n", path_.c_str(), strerror(errno));
    writeFailed_ = true;
  }
}

void DailyJsonSink::flush_() {
  if (file_ != nullptr) std::fflush(file_);
}

void DailyJsonSink::Compress(std::string path) {
  {
    std::lock_guard lock(cmu_);
    queue_.push_back(std::move(path));
  }
  cwake_.notify_one();
}

void DailyJsonSink::CompressLoop() {
  std::unique_lock lock(cmu_);
  while (true) {
    cwake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Finish what is queued even when stopping: a rotated file is never left half done.
    if (queue_.empty()) return;
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    // Marks the file that has left queue_ but is not finished; without it WaitCompressed could
    // return too early.
    compressing_ = true;
    lock.unlock();
    if (auto err = GzipFile(path); !err.ok()) {
      std::fprintf(stderr, "log rotation: %s\n", err.Text().c_str());
    }
    lock.lock();
    compressing_ = false;
    cidle_.notify_all();
  }
}

void DailyJsonSink::WaitCompressed() {
  std::unique_lock lock(cmu_);
  cidle_.wait(lock, [&] { return queue_.empty() && !compressing_; });
}

}  // namespace platform::log
