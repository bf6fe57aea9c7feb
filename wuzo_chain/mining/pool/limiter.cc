/*
 * Implements a token bucket that refills lazily: no timer runs, and each locked call first adds
 * what the time since the last refill has earned, then works on the result. Amounts are kept
 * scaled by kNano, so limit tokens a second is simply limit units a nanosecond. FillReqLimiter
 * gives each method in the table such a bucket, stored beside its limit.
 */
#include "wuzo_chain/mining/pool/limiter.h"

#include <algorithm>
#include <memory>

namespace wuzo_chain::mining {

namespace {
constexpr uint64_t kNano = 1'000'000'000;
}

TokenBucket::TokenBucket(platform::clock::Clock& clock, uint64_t limit, uint64_t burst)
    : clock_(clock),
      limit_(limit),
      burst_(burst),
      units_(static_cast<Units>(burst) * kNano),
      last_(clock.Now().count()) {}

void TokenBucket::RefillLocked() {
  int64_t now = clock_.Now().count();
  // A clock set back refills nothing and restarts the count from its new reading.
  if (now > last_) {
    Units cap = static_cast<Units>(burst_) * kNano;
    // With limit 5 and 200,000,000 ns gone this is 1,000,000,000 units, one token.
    Units add = static_cast<Units>(now - last_) * limit_;
    units_ = std::min(cap, units_ + std::min(add, cap));
  }
  last_ = now;
}

bool TokenBucket::AllowN(uint64_t n) {
  std::lock_guard lock(mu_);
  RefillLocked();
  Units need = static_cast<Units>(n) * kNano;
  if (units_ < need) return false;
  units_ -= need;
  return true;
}

uint64_t TokenBucket::Len() {
  std::lock_guard lock(mu_);
  RefillLocked();
  // units_ never exceeds the cap, so this cannot wrap. A part of a token counts as taken: burst 10
  // with 9.5 left gives 1.
  return burst_ - static_cast<uint64_t>(units_ / kNano);
}

bool TokenBucket::RecoverN(uint64_t n) {
  std::lock_guard lock(mu_);
  RefillLocked();
  Units cap = static_cast<Units>(burst_) * kNano;
  units_ = std::min(cap, units_ + static_cast<Units>(n) * kNano);
  return true;
}

uint64_t TokenBucket::Surplus() {
  std::lock_guard lock(mu_);
  RefillLocked();
  return static_cast<uint64_t>(units_ / kNano);
}

void FillReqLimiter(rpc::limiter::ReqLimiter& into, platform::clock::Clock& clock,
                    const std::map<std::string, config::LimitConf, std::less<>>& limits) {
  for (const auto& [method, conf] : limits) {
    auto l = std::make_shared<rpc::limiter::RpcLimiter>();
    l->RpcMethod =
        std::make_shared<rpc::limiter::RpcMethod>(rpc::limiter::RpcMethod{method, conf.Limit});
    l->Limiter = std::make_shared<TokenBucket>(clock, conf.Limit, conf.Burst);
    into.Store(method, l);
  }
}

}  // namespace wuzo_chain::mining
