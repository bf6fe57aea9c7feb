#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "wuzo_chain/cvm/abi/type.h"
#include "wuzo_chain/cvm/abi/value.h"

namespace wuzo_chain::cvm::abi {

// What one decoding may still make: a word per value that has a word of its own (a number, an
// offset) and a byte per content byte. Offsets may point many heads at one tail, so without it a
// short return data could decode into values far larger than itself.
struct DecodeBudget {
  uint64_t left = 0;
};

// One value of type t whose head word starts at index of output.
Result<AbiValue> toNativeType(uint64_t index, const Type& t, std::span<const uint8_t> output);
Result<AbiValue> toNativeType(uint64_t index, const Type& t, std::span<const uint8_t> output,
                              DecodeBudget& budget);
// Start and length of the contents that the offset word at index points to.
Result<std::pair<uint64_t, uint64_t>> lengthPrefixPointsTo(uint64_t index,
                                                           std::span<const uint8_t> output);
Result<uint64_t> tuplePointsTo(uint64_t index, std::span<const uint8_t> output);
Result<AbiValue> forEachUnpack(const Type& t, std::span<const uint8_t> output, uint64_t start,
                               int64_t size, DecodeBudget& budget);
Result<AbiValue> forTupleUnpack(const Type& t, std::span<const uint8_t> output,
                                DecodeBudget& budget);
AbiValue ReadInteger(const Type& t, std::span<const uint8_t, 32> word);
// Fails with errBadBool unless the word is 0 or 1.
Result<bool> readBool(std::span<const uint8_t, 32> word);
extern const Err errBadBool;
Result<AbiValue> ReadFixedBytes(const Type& t, std::span<const uint8_t, 32> word);
Result<AbiValue> readFunctionType(const Type& t, std::span<const uint8_t, 32> word);

}  // namespace wuzo_chain::cvm::abi
