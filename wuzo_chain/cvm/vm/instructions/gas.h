#pragma once

#include <array>
#include <cstdint>

namespace wuzo_chain::cvm::vm::instructions {

struct DynamicGasCostSetting {
  uint64_t EXPBytesCost = 0;      // per byte of a non-zero exponent
  uint64_t SHA3ByteCost = 0;      // per byte hashed
  uint64_t MemoryByteCost = 0;    // per byte of memory growth
  uint64_t LogByteCost = 0;       // per byte of log data
  uint64_t CopyWordCost = 0;      // per 32-byte word copied into memory, rounded up
  uint64_t CodeHashWordCost = 0;  // per 32-byte word of init code that CREATE and CREATE2 hash
};

struct GasSetting {
  std::array<uint64_t, 256> ActionConstCost{};
  uint64_t NewAccountCost = 0;  // read by no action
  DynamicGasCostSetting DynamicCost;
};

GasSetting DefaultGasSetting();
// One default setting for every frame that has no other: a frame holds its setting by reference.
const GasSetting& DefaultGas();

}  // namespace wuzo_chain::cvm::vm::instructions
