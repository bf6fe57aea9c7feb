#pragma once

// The request limiter's buckets: each holds up to Burst tokens and refills at Limit tokens per
// second of the node's clock, so a caller may spend a burst at once and then its rate.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock/clock.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/rpc/limiter/limiter.h"

namespace wuzo_chain::mining {

class TokenBucket final : public rpc::limiter::Limiter {
 public:
  // Starts full. The clock must outlive the bucket.
  TokenBucket(platform::clock::Clock& clock, uint64_t limit, uint64_t burst);

  bool Allow() override { return AllowN(1); }
  // Takes n tokens when that many are there; a refused call takes none.
  bool AllowN(uint64_t n) override;
  // Tokens taken and not yet refilled or given back.
  uint64_t Len() override;
  bool Recover() override { return RecoverN(1); }
  // Gives n tokens back, never above the capacity.
  bool RecoverN(uint64_t n) override;
  uint64_t Surplus() override;

 private:
  // Tokens × 10^9, so that every nanosecond refills exactly.
  __extension__ typedef unsigned __int128 Units;
  void RefillLocked();

  platform::clock::Clock& clock_;
  const uint64_t limit_;
  const uint64_t burst_;
  std::mutex mu_;
  Units units_;       // guarded by mu_
  int64_t last_ = 0;  // clock reading of the last refill, ns; guarded by mu_
};

// One bucket per entry of the limits table, stored under its method name.
void FillReqLimiter(
    rpc::limiter::ReqLimiter& into, platform::clock::Clock& clock,
    const std::map<std::string, config::LimitConf, std::less<>>& limits = config::ReqLimiterMap);

}  // namespace wuzo_chain::mining
