/*
 * Holds shared big-number constants and a block of 32 zero bytes, which Init sets once; users of
 * the numbers must run after it.
 */
#include "wuzo_chain/cvm/vm/precompiledContracts/precompiled.h"

#include <mutex>

namespace wuzo_chain::cvm::vm::precompiledContracts {

BigInt big1, big4, big8, big16, big20, big32, big64, big96, big480, big1024, big3072, big199680;
// Static storage starts zeroed, so this has its value even before Init.
std::array<uint8_t, 32> zeroBytes32;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    big1 = BigInt(1);
    big4 = BigInt(4);
    big8 = BigInt(8);
    big16 = BigInt(16);
    big20 = BigInt(20);
    big32 = BigInt(32);
    big64 = BigInt(64);
    big96 = BigInt(96);
    big480 = BigInt(480);
    big1024 = BigInt(1024);
    big3072 = BigInt(3072);
    big199680 = BigInt(199680);
    zeroBytes32 = {};
  });
}

}  // namespace wuzo_chain::cvm::vm::precompiledContracts
