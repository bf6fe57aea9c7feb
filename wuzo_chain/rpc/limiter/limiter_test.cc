/*
 * Checks which stored limiter answers for a method, given the loaded config. Each fake carries a
 * mark that shows up in its answers, so a returned number tells which entry was reached, and its
 * call counter shows when none was.
 */
#include "wuzo_chain/rpc/limiter/limiter.h"

#include <gtest/gtest.h>

#include <atomic>

#include "wuzo_chain/config/config.h"

namespace wuzo_chain::rpc::limiter {
namespace {

// A stand-in that answers with fixed values and counts how often it is asked.
class FakeLimiter : public Limiter {
 public:
  // The mark is both the Len answer and the largest n that is granted.
  explicit FakeLimiter(uint64_t mark) : mark(mark) {}
  bool Allow() override { return AllowN(1); }
  bool AllowN(uint64_t n) override {
    calls++;
    return n <= mark;
  }
  uint64_t Len() override {
    calls++;
    return mark;
  }
  bool Recover() override { return RecoverN(1); }
  bool RecoverN(uint64_t n) override {
    calls++;
    return n <= mark;
  }
  uint64_t Surplus() override {
    calls++;
    // One more than Len, so a mix-up of the two calls shows in the result.
    return mark + 1;
  }
  const uint64_t mark;
  std::atomic<int> calls{0};
};

std::shared_ptr<RpcLimiter> Make(const std::string& m, std::shared_ptr<FakeLimiter> f) {
  auto l = std::make_shared<RpcLimiter>();
  // The mark has to be read before f is moved away on the next line.
  l->RpcMethod = std::make_shared<RpcMethod>(RpcMethod{m, f->mark});
  l->Limiter = std::move(f);
  return l;
}

class ReqLimiterTest : public ::testing::Test {
 protected:
  // The lookup reads config::ReqLimiterMap, so the config is loaded once before the tests; a true
  // result from Init stops the suite.
  static void SetUpTestSuite() { ASSERT_FALSE(config::Init()); }
};

TEST_F(ReqLimiterTest, MethodOrDefaultLookup) {
  // The cases below need one name the config lists and one it does not.
  ASSERT_TRUE(config::ReqLimiterMap.contains("sendtoaddress"));
  ASSERT_FALSE(config::ReqLimiterMap.contains("handleTxLimit"));
  ReqLimiter r;
  // Nothing stored: every answer is false or 0.
  EXPECT_FALSE(r.AllowN("handleTxLimit", 1));
  EXPECT_FALSE(r.RecoverN("handleTxLimit", 1));
  EXPECT_EQ(r.Len("handleTxLimit"), 0u);
  EXPECT_EQ(r.Surplus("sendtoaddress"), 0u);

  auto own = std::make_shared<FakeLimiter>(5);
  auto def = std::make_shared<FakeLimiter>(10);
  r.Store("sendtoaddress", Make("sendtoaddress", own));
  r.Store("default", Make("default", def));
  // An unnamed method never reaches a limiter stored under its own name.
  r.Store("handleTxLimit", Make("handleTxLimit", std::make_shared<FakeLimiter>(0)));

  EXPECT_EQ(r.Len("sendtoaddress"), 5u);
  EXPECT_EQ(r.Len("handleTxLimit"), 10u);
  EXPECT_EQ(r.Surplus("handleTxLimit"), 11u);
  // 7 lies between the two marks: the default limiter (10) grants it, the method's own (5) refuses
  // it.
  EXPECT_TRUE(r.AllowN("handleTxLimit", 7));
  EXPECT_FALSE(r.AllowN("sendtoaddress", 7));
  EXPECT_TRUE(r.RecoverN("sendtoaddress", 5));
  EXPECT_EQ(r.getLimiter("handleTxLimit")->RpcMethod->Method, "default");

  // n = 0 consults no limiter.
  const int before = own->calls + def->calls;
  EXPECT_FALSE(r.AllowN("sendtoaddress", 0));
  EXPECT_FALSE(r.RecoverN("handleTxLimit", 0));
  EXPECT_EQ(own->calls + def->calls, before);
  EXPECT_EQ(ContractExtraUsed, 20000u);
}

TEST_F(ReqLimiterTest, NamedMethodWithoutEntryDoesNotFallBack) {
  ReqLimiter r;
  r.Store("default", Make("default", std::make_shared<FakeLimiter>(10)));
  // The config lists this method, so the stored default with its mark of 10 must stay unused.
  EXPECT_EQ(r.Len("sendtoaddress"), 0u);
  EXPECT_FALSE(r.AllowN("sendtoaddress", 1));
}

}  // namespace
}  // namespace wuzo_chain::rpc::limiter
