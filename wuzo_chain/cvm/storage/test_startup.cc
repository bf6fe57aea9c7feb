#include <gtest/gtest.h>

#include "wuzo_chain/config/config.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"

namespace {

// The package values and store paths exist only after the start-up calls, as in the program.
class StartUp : public ::testing::Environment {
 public:
  void SetUp() override {
    wuzo_chain::cvm::common::cvmutils::Init();
    ASSERT_FALSE(wuzo_chain::config::Init());
  }
};

[[maybe_unused]] const auto* const kStartUp = ::testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace
