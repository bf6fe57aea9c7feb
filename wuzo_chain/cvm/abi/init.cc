/*
 * Starts the math and common packages on each call, then fills the revert selector and the two
 * 256-bit limits under a once_flag, which makes concurrent callers wait until they are set.
 */
#include "wuzo_chain/cvm/abi/init.h"

#include <mutex>

#include "platform/crypto/keccak.h"
#include "wuzo_chain/cvm/abi/abi.h"
#include "wuzo_chain/cvm/common/init.h"
#include "wuzo_chain/cvm/common/math/big.h"

namespace wuzo_chain::cvm::abi {

void Init() {
  common::math::Init();
  common::Init();
  static std::once_flag once;
  std::call_once(once, [] {
    auto h = platform::crypto::Keccak256(std::string_view("Error(string)"));
    revertSelector.assign(h.begin(), h.begin() + 4);
    MaxUint256 = BigInt::Pow2(256) - BigInt(1);
    MaxInt256 = BigInt::Pow2(255) - BigInt(1);
  });
}

}  // namespace wuzo_chain::cvm::abi
