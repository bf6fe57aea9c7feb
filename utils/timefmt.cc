/*
 * Turns time points into local-time text through one strftime helper, dropping the fraction of a
 * second.
 */
#include "utils/timefmt.h"

#include <ctime>

namespace utils {

namespace {

std::string Local(std::chrono::system_clock::time_point t, const char* format) {
  // Whole seconds, rounded down also before the epoch.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const time_t tt = static_cast<time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  // A result that does not fit makes strftime return 0, which gives an empty string.
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace

std::string TimeFormatToNanosecondStr(std::chrono::system_clock::time_point now) {
  return Local(now, "%Y%m%d%H%M%S") + "999999999";
}

std::string FormatTimeToSecond(std::chrono::system_clock::time_point t) {
  return Local(t, "%Y-%m-%d %H:%M:%S");
}

}  // namespace utils
