/*
 * Answers token requests by method name. getLimiter picks an entry while holding the mutex and
 * returns a shared pointer, so the limiter itself runs after the mutex is released and stays alive
 * even if Store replaces it meanwhile.
 */
#include "wuzo_chain/rpc/limiter/limiter.h"

#include <utility>

#include "wuzo_chain/config/config.h"

namespace wuzo_chain::rpc::limiter {

void ReqLimiter::Store(const std::string& key, std::shared_ptr<RpcLimiter> l) {
  std::lock_guard lock(mu);
  mm.insert_or_assign(key, std::move(l));
}

std::shared_ptr<RpcLimiter> ReqLimiter::getLimiter(const std::string& method) {
  std::lock_guard lock(mu);
  // The config map decides, not mm, so a method listed there but not stored yields null instead of
  // the default entry.
  const std::string& key = config::ReqLimiterMap.contains(method) ? method : "default";
  auto i = mm.find(key);
  if (i == mm.end() || !i->second || !i->second->Limiter) return nullptr;
  return i->second;
}

bool ReqLimiter::AllowN(const std::string& method, uint64_t n) {
  if (n == 0) return false;
  auto l = getLimiter(method);
  return l && l->Limiter->AllowN(n);
}

bool ReqLimiter::RecoverN(const std::string& method, uint64_t n) {
  if (n == 0) return false;
  auto l = getLimiter(method);
  return l && l->Limiter->RecoverN(n);
}

uint64_t ReqLimiter::Len(const std::string& method) {
  auto l = getLimiter(method);
  return l ? l->Limiter->Len() : 0;
}

uint64_t ReqLimiter::Surplus(const std::string& method) {
  auto l = getLimiter(method);
  return l ? l->Limiter->Surplus() : 0;
}

}  // namespace wuzo_chain::rpc::limiter
