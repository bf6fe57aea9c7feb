#pragma once

// The byte-addressed scratch memory of one run. It grows byte-exact, by zero bytes, to the
// highest position used plus one; only the memory-expansion charge grows it.

#include <cstdint>
#include <memory>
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

// Far above what an honest contract uses, and low enough that no program can make a node
// allocate without bound, whatever gas it is given.
inline constexpr uint64_t kMaxFrameMemory = uint64_t{32} << 20;
inline constexpr uint64_t kMaxRunMemory = uint64_t{256} << 20;

// Empties a buffer of a frame that is used again. A small one keeps its storage for the next
// use; a large one is freed, as nothing counts what a parked frame holds.
inline void ReleaseBuffer(std::vector<uint8_t>& b) {
  if (b.capacity() > (size_t{4} << 10)) {
    std::vector<uint8_t>().swap(b);
  } else {
    b.clear();
  }
}

// The bytes that the frames of one run hold: their memories and the return data they keep. The
// frames of a run share one, and run one at a time on one thread.
class RunMemory {
 public:
  uint64_t Held() const { return held_; }
  // Whether n more bytes stay within the run's cap.
  bool Fits(uint64_t n) const { return held_ <= kMaxRunMemory && n <= kMaxRunMemory - held_; }
  void Take(uint64_t n) { held_ += n; }
  void Give(uint64_t n) { held_ -= n; }
  // Accounts for a buffer that was `before` bytes long and is `after` bytes now.
  void Resized(uint64_t before, uint64_t after) { held_ = held_ - before + after; }

 private:
  uint64_t held_ = 0;
};

// A range that fits 64 bits and the number of bytes memory must grow to hold it.
struct Growth {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t growth = 0;
};

class Memory {
 public:
  Memory() : run_(std::make_shared<RunMemory>()) {}
  explicit Memory(std::shared_ptr<RunMemory> run) : run_(std::move(run)) {}
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  ~Memory() { run_->Give(cell_.size()); }

  // Sizes the range [offset, offset + size) without changing memory.
  Result<Growth> WillIncrease(const Int& offset, const Int& size) const;
  // Whether memory may grow as sized: to at most kMaxFrameMemory, and within the run's cap.
  bool MayGrow(const Growth& g) const {
    return g.growth == 0 || (g.offset + g.size <= kMaxFrameMemory && run_->Fits(g.growth));
  }
  // Grows memory to offset + size when shorter; the range as a view.
  std::span<uint8_t> Malloc(uint64_t offset, uint64_t size);
  // None of the following grows memory.
  Result<std::span<uint8_t>> Map(uint64_t offset, uint64_t length);
  Result<std::vector<uint8_t>> Copy(uint64_t offset, uint64_t length) const;
  Error Store(uint64_t offset, std::span<const uint8_t> data);
  // The first min(n, data length) bytes of data; the rest of the n bytes stay.
  Error StoreNBytes(uint64_t offset, uint64_t n, std::span<const uint8_t> data);
  Error Set(uint64_t idx, uint8_t data);
  // Empties memory for a frame used again, and gives its bytes back to the run.
  void Release() {
    run_->Give(cell_.size());
    ReleaseBuffer(cell_);
  }
  int64_t Size() const { return static_cast<int64_t>(cell_.size()); }
  std::span<uint8_t> All() { return cell_; }
  RunMemory& Run() const { return *run_; }
  const std::shared_ptr<RunMemory>& SharedRun() const { return run_; }

 private:
  bool Holds(uint64_t offset, uint64_t length) const {
    return offset <= cell_.size() && length <= cell_.size() - offset;
  }

  std::shared_ptr<RunMemory> run_;
  std::vector<uint8_t> cell_;
};

}  // namespace wuzo_chain::cvm::vm::memory
