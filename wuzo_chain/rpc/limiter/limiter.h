#pragma once

// Request limits per remote method name, falling back to the "default" limits.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace wuzo_chain::rpc::limiter {

// Tokens the transaction pool adds to a deposit or contract transaction's gas when it asks.
inline constexpr uint64_t ContractExtraUsed = 20000;

// Its operations are called without the limiter table's lock, so an implementation must be safe
// from any thread.
class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual bool Allow() = 0;
  virtual bool AllowN(uint64_t n) = 0;
  virtual uint64_t Len() = 0;
  virtual bool Recover() = 0;
  virtual bool RecoverN(uint64_t n) = 0;
  virtual uint64_t Surplus() = 0;
};

struct RpcMethod {
  std::string Method;
  uint64_t Limit = 0;
};

struct RpcLimiter {
  std::shared_ptr<limiter::RpcMethod> RpcMethod;
  std::shared_ptr<limiter::Limiter> Limiter;
};

class ReqLimiter {
 public:
  // A host fills the table, one entry per method of the limits table, keyed by the method name.
  void Store(const std::string& key, std::shared_ptr<RpcLimiter> l);

  bool AllowN(const std::string& method, uint64_t n);
  bool RecoverN(const std::string& method, uint64_t n);
  uint64_t Len(const std::string& method);
  uint64_t Surplus(const std::string& method);

  // The method's own entry when the limits table names it, otherwise the "default" one.
  std::shared_ptr<RpcLimiter> getLimiter(const std::string& method);

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RpcLimiter>> mm;
};

}  // namespace wuzo_chain::rpc::limiter
