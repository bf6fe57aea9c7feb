/*
 * Runs the hex codecs' start-up and then sets the shared integers under its own once-guard, so
 * code that reads them must wait for this call.
 */
#include "wuzo_chain/cvm/common/init.h"

#include <mutex>

#include "wuzo_chain/cvm/common/hexutil/init.h"
#include "wuzo_chain/cvm/common/types.h"

namespace wuzo_chain::cvm::common {

void Init() {
  hexutil::Init();
  static std::once_flag once;
  std::call_once(once, [] {
    Big0 = BigInt(0);
    Big1 = BigInt(1);
    Big2 = BigInt(2);
    Big3 = BigInt(3);
    Big32 = BigInt(32);
    Big256 = BigInt(256);
    Big257 = BigInt(257);
  });
}

}  // namespace wuzo_chain::cvm::common
