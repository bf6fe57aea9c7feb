/*
 * Defines the protocol parameters and gives them their values in Init, where call_once keeps
 * concurrent or repeated calls from assigning them again.
 */
#include "wuzo_chain/cvm/vm/params/params.h"

#include <mutex>

namespace wuzo_chain::cvm::vm::params {

BigInt DifficultyBoundDivisor;
BigInt GenesisDifficulty;
BigInt MinimumDifficulty;
BigInt DurationLimit;

void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    DifficultyBoundDivisor = BigInt(2048);
    GenesisDifficulty = BigInt(131072);
    MinimumDifficulty = BigInt(131072);
    DurationLimit = BigInt(13);
  });
}

}  // namespace wuzo_chain::cvm::vm::params
