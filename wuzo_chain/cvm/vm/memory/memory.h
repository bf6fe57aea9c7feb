#pragma once

// The byte-addressed scratch memory of one run. It grows byte-exact, by zero bytes, to the
// highest position used plus one; only the memory-expansion charge grows it.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"

namespace wuzo_chain::cvm::vm::memory {

using common::cvmutils::Int;
using platform::error::Error;
using platform::error::Result;

extern const Error ErrGasUintOverFlow;
extern const Error ErrOutOfMemory;

// A range that fits 64 bits and the number of bytes memory must grow to hold it.
struct Growth {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t growth = 0;
};

class Memory {
 public:
  // Sizes the range [offset, offset + size) without changing memory.
  Result<Growth> WillIncrease(const Int& offset, const Int& size) const;
  // Grows memory to offset + size when shorter; the range as a view.
  std::span<uint8_t> Malloc(uint64_t offset, uint64_t size);
  // None of the following grows memory.
  Result<std::span<uint8_t>> Map(uint64_t offset, uint64_t length);
  Result<std::vector<uint8_t>> Copy(uint64_t offset, uint64_t length) const;
  Error Store(uint64_t offset, std::span<const uint8_t> data);
  // The first min(n, data length) bytes of data; the rest of the n bytes stay.
  Error StoreNBytes(uint64_t offset, uint64_t n, std::span<const uint8_t> data);
  Error Set(uint64_t idx, uint8_t data);
  int64_t Size() const { return static_cast<int64_t>(cell_.size()); }
  std::span<uint8_t> All() { return cell_; }

 private:
  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= cell_.size() && length <= cell_.size() - offset;
  }

  std::vector<uint8_t> cell_;
};

}  // namespace wuzo_chain::cvm::vm::memory
