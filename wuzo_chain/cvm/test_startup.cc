#include <gtest/gtest.h>

#include "wuzo_chain/config/config.h"
#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/params/params.h"
#include "wuzo_chain/cvm/vm/precompiledContracts/precompiled.h"

namespace {

// The machine's tables and the store paths exist only after the start-up calls, as in the
// program.
class StartUp : public ::testing::Environment {
 public:
  void SetUp() override {
    wuzo_chain::cvm::common::cvmutils::Init();
    wuzo_chain::cvm::abi::Init();
    wuzo_chain::cvm::vm::opcodes::Init();
    wuzo_chain::cvm::vm::params::Init();
    wuzo_chain::cvm::vm::precompiledContracts::Init();
    wuzo_chain::cvm::vm::instructions::Load();
    ASSERT_FALSE(wuzo_chain::config::Init());
  }
};

[[maybe_unused]] const auto* const kStartUp = ::testing::AddGlobalTestEnvironment(new StartUp);

}  // namespace
