#include <gtest/gtest.h>

#include "wuzo_chain/cvm/abi/init.h"

namespace {

// The package values exist only after the start-up call, as in the program.
class StartUp : public ::testing::Environment {
 public:
  void SetUp() override { wuzo_chain::cvm::abi::Init(); }
};

[[maybe_unused]] const auto* const kStartUp = ::testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace
