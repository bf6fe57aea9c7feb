#include <gtest/gtest.h>

#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"

namespace {

// The package values and type tables exist only after the start-up calls, as in the program.
class StartUp : public ::testing::Environment {
 public:
  void SetUp() override {
    wuzo_chain::cvm::common::cvmutils::Init();
    wuzo_chain::cvm::abi::Init();
  }
};

[[maybe_unused]] const auto* const kStartUp = ::testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace
