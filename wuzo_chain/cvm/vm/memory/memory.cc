/*
 * Sizes, grows and accesses the memory of one frame. A range from the stack first goes through
 * WillIncrease, which reduces it to 64 bits and tells the growth; once that is allowed by MayGrow,
 * Malloc grows the buffer and books the bytes with the run's shared count. The other accessors
 * check their range against the current size and return ErrOutOfMemory rather than grow.
 */
#include "wuzo_chain/cvm/vm/memory/memory.h"

#include <algorithm>

#include "wuzo_chain/cvm/common/cvmutils/word_arith.h"

namespace wuzo_chain::cvm::vm::memory {

const Error ErrGasUintOverFlow = Error::New("gas uint64 overflow");
const Error ErrOutOfMemory = Error::New("out of memory");

Result<Growth> Memory::WillIncrease(const Int& offset, const Int& size) const {
  const Int::Words o = offset.Reduced(), s = size.Reduced();
  // Only the size is tested here; an offset of 2^64 or more shows up in the end instead and gives
  // ErrOutOfMemory.
  if ((s[1] | s[2] | s[3]) != 0) return platform::error::Fail(ErrGasUintOverFlow);
  // The 256-bit sum; a carry out of the top means it wrapped below the offset.
  Int::Words end;
  const uint64_t carry = common::cvmutils::arith::Add(end, o, s);
  if (carry != 0) return platform::error::Fail(ErrGasUintOverFlow);
  if ((end[1] | end[2] | end[3]) != 0) return platform::error::Fail(ErrOutOfMemory);
  const uint64_t cur = cell_.size();
  // The end fits 64 bits, so the offset below it does too and o[0] is all of it. Size 0 still
  // counts up to the offset: offset 10 on empty memory gives growth 10.
  return Growth{o[0], s[0], end[0] > cur ? end[0] - cur : 0};
}

// Checks no cap and adds in 64 bits, so the range must have passed WillIncrease and MayGrow.
// Growing may move the buffer, which invalidates views handed out earlier.
std::span<uint8_t> Memory::Malloc(uint64_t offset, uint64_t size) {
  if (const size_t before = cell_.size(); before < offset + size) {
    cell_.resize(offset + size);
    run_->Take(cell_.size() - before);
  }
  return std::span<uint8_t>(cell_).subspan(offset, size);
}

Result<std::span<uint8_t>> Memory::Map(uint64_t offset, uint64_t length) {
  if (!Holds(offset, length)) return platform::error::Fail(ErrOutOfMemory);
  return std::span<uint8_t>(cell_).subspan(offset, length);
}

Result<std::vector<uint8_t>> Memory::Copy(uint64_t offset, uint64_t length) const {
  if (!Holds(offset, length)) return platform::error::Fail(ErrOutOfMemory);
  return std::vector<uint8_t>(cell_.begin() + static_cast<std::ptrdiff_t>(offset),
                              cell_.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

Error Memory::Store(uint64_t offset, std::span<const uint8_t> data) {
  if (!Holds(offset, data.size())) return ErrOutOfMemory;
  std::copy(data.begin(), data.end(), cell_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Error Memory::StoreNBytes(uint64_t offset, uint64_t n, std::span<const uint8_t> data) {
  // The whole range of n bytes must be held, even when data is shorter and fewer are written.
  if (!Holds(offset, n)) return ErrOutOfMemory;
  const size_t k = std::min<uint64_t>(n, data.size());
  std::copy_n(data.begin(), k, cell_.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

Error Memory::Set(uint64_t idx, uint8_t data) {
  if (idx >= cell_.size()) return ErrOutOfMemory;
  cell_[idx] = data;
  return {};
}

}  // namespace wuzo_chain::cvm::vm::memory
