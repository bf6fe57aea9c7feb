/*
 * Builds the per-cluster Redis key names and reads integers from them. ReadIntKey keeps two cases
 * apart: an answered read yields a number or the fallback at once, and only failed calls are
 * retried.
 */
#include "morvela/synclog/keys.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <thread>

namespace morvela::synclog {

std::string NodeKey(int64_t clusterId) { return fmt::format("max:{}:node", clusterId); }
std::string SeqKey(int64_t clusterId) { return fmt::format("max:{}:seq", clusterId); }
std::string ConsumerSeqKey(int64_t clusterId) { return fmt::format("consumerSeq:{}", clusterId); }

platform::error::Result<int64_t> ReadIntKey(platform::redis::Client& cli, const std::string& key,
                                            int64_t fallback) {
  constexpr int kAttempts = 3;
  platform::error::Error last;
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    // Shifting by the attempt number pauses 200 ms before the second try and 400 ms before the
    // third; the first has no wait.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100 << attempt));
    auto got = cli.Get(key);
    if (!got) {
      last = got.error();
      continue;
    }
    if (!got->has_value()) return fallback;
    const std::string& v = **got;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first non-digit, so "12x" parses as 12 and only the end check
    // rejects it; empty or overflowing text sets ec.
    if (ec != std::errc() || end != v.data() + v.size()) return fallback;
    return n;
  }
  spdlog::error("redis: read {}: {}", key, last.Text());
  return platform::error::Fail(last);
}

}  // namespace morvela::synclog
