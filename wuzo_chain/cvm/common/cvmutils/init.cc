#include "wuzo_chain/cvm/common/cvmutils/init.h"

#include <mutex>

#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"

namespace wuzo_chain::cvm::common::cvmutils {

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    maxBits = 256;
    uint256MAX = maxUint(maxBits);
    int256MAX = bit(maxBits - 1);
    bit256 = bit(maxBits);
    one = pow(1, 1);
  });
}

}  // namespace wuzo_chain::cvm::common::cvmutils
