#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/error.h"
#include "utils/clock.h"

namespace quellnet::ntp {

// One NTP query to host[:port], giving the clock offset (server time minus local time).
using QueryFunc = std::function<platform::error::Result<std::chrono::nanoseconds>(
    const std::string& host, std::stop_token cancel)>;

class HostChan;
class OffsetChan;

// The public time servers the clock asks unless told otherwise.
const std::vector<std::string>& DefaultServers();

struct Settings {
  std::vector<std::string> servers = DefaultServers();  // host[:port], in the order tried
  bool autostart = true;
  // For tests: the clock and the durations of the tasks, the query and where the two notices go.
  utils::Clock* clock = &utils::Clock::Real();
  QueryFunc query;  // empty: an SNTP version 4 query with its own 5 s time-out
  std::chrono::nanoseconds queryWait = std::chrono::seconds(5);
  std::chrono::nanoseconds syncPeriod = std::chrono::hours(3);
  std::chrono::milliseconds checkPeriod = std::chrono::seconds(30);
  std::chrono::milliseconds validRange = std::chrono::milliseconds(200);
  int maxRetry = 5;
  int workers = 10;
  std::FILE* out = stdout;
};

// The settings of the program: MORVELA_NTP_SERVERS (host[:port] separated by commas; unset means
// the default list) and MORVELA_NTP_AUTOSTART ("0" keeps the clock from starting).
Settings SettingsFromEnv();

// The network clock: the local wall clock corrected by an offset measured against time servers,
// once at start, every syncPeriod, and after the watch absorbed a jump of the local clock.
class NetClock {
 public:
  NetClock(Settings settings, std::atomic<int64_t>* offset);
  // Stops the loops and waits for the tasks; the process's own clock is never destroyed.
  ~NetClock();
  NetClock(const NetClock&) = delete;
  NetClock& operator=(const NetClock&) = delete;

  // Starts the start-up search, the periodic loop and the wall-clock watch, and returns at once.
  void Start();

  std::chrono::system_clock::time_point Now() const;

  // The tasks and their steps, public for tests.
  void retrySyncNtpTime(std::stop_token st = {});
  bool asyncNtpTime(std::stop_token st = {});
  void syncNtpTime(std::stop_token st = {});
  void loopSyncNtpTime(std::stop_token st);
  void loopCheckSystemTime(std::stop_token st);

  // Raised by the watch after it absorbed a jump; asks the periodic loop to measure at once.
  utils::Signal chSystemTimeChange;

 private:
  void worker(HostChan& hosts, OffsetChan& offsets, std::stop_token cancel);
  void print(std::string_view line);

  Settings s_;
  std::atomic<int64_t>* const offset_;
  std::vector<std::jthread> tasks_;
};

// The offset of the process's clock in nanoseconds: network time = local time + offset.
extern std::atomic<int64_t> ntpOffSetTime;

// The current network time: the local wall-clock time plus the offset, read atomically. Before
// any measurement this is the local time itself.
inline std::chrono::system_clock::time_point GetNtpTime() {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::nanoseconds(ntpOffSetTime.load(std::memory_order_relaxed)));
}

// The clock's start-up step: starts the process's clock unless settings.autostart is off.
// Called once from the program's start-up; later calls do nothing.
void Start(Settings settings = SettingsFromEnv());

// The watch's arithmetic: the offset cut to whole milliseconds, plus the deviation.
inline int64_t AbsorbDeviation(int64_t offsetNs, int64_t deviationMs) {
  return (offsetNs / 1'000'000 + deviationMs) * 1'000'000;
}

}  // namespace quellnet::ntp
