/*
 * Fills the package's globals inside one call_once, so concurrent callers wait until the first has
 * finished.
 */
#include "wuzo_chain/cvm/common/cvmutils/init.h"

#include <mutex>

#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/common/init.h"

namespace wuzo_chain::cvm::common::cvmutils {

void Init() {
  common::Init();
  static std::once_flag once;
  std::call_once(once, [] {
    // Set first, because the next three constants are computed from it.
    maxBits = 256;
    uint256MAX = maxUint(maxBits);
    int256MAX = bit(maxBits - 1);
    bit256 = bit(maxBits);
    one = pow(1, 1);
    BlankHash = common::Hash{};
    ZeroHash = Keccak256Hash({});
    ZeroAddress = common::Address{};
  });
}

}  // namespace wuzo_chain::cvm::common::cvmutils
