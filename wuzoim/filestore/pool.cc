/*
 * Hands out and takes back block buffers through three process-wide free lists, chosen by size. A
 * request is classed by the bytes wanted, a returned buffer by its capacity rounded down, so what
 * a list holds is at least as large as its class. Each list keeps up to eight buffers; when it is
 * empty a new one is made.
 */
#include "wuzoim/filestore/pool.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "wuzoim/filestore/util.h"

namespace wuzoim::filestore {

namespace {

// A bounded, thread-safe free list; beyond its bound a returned buffer is freed.
class BufPool {
 public:
  bool Take(Buffer& out) {
    std::lock_guard lk(mu_);
    if (free_.empty()) return false;
    out = std::move(free_.back());
    free_.pop_back();
    return true;
  }
  void Put(Buffer&& b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }
  void Drain() {
    std::lock_guard lk(mu_);
    free_.clear();
  }

 private:
  static constexpr size_t kKeep = 8;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

BufPool& blkPoolSmall() {
  static BufPool* p = new BufPool();
  return *p;
}
BufPool& blkPoolMedium() {
  static BufPool* p = new BufPool();
  return *p;
}
BufPool& blkPoolBig() {
  static BufPool* p = new BufPool();
  return *p;
}

}  // namespace

Buffer getMsgBlockBuf(int64_t sz) {
  Buffer b;
  uint64_t want = sz < 0 ? 0 : static_cast<uint64_t>(sz);
  uint64_t cap;
  BufPool* pool;
  if (want <= defaultSmallBlockSize) {
    pool = &blkPoolSmall();
    cap = want;
  } else if (want > defaultMediumBlockSize) {
    pool = &blkPoolBig();
    cap = defaultLargeBlockSize;
  } else {
    pool = &blkPoolMedium();
    cap = defaultMediumBlockSize;
  }
  if (pool->Take(b)) {
    b.clear();
    return b;
  }
  b.reserve(cap);
  return b;
}

void recycleMsgBlockBuf(Buffer&& buf) {
  size_t cap = buf.capacity();
  if (cap < defaultSmallBlockSize) return;
  buf.clear();
  // A 5 MiB buffer goes to the medium list, since the big one must hold at least 8 MiB in each
  // buffer.
  if (cap < defaultMediumBlockSize) {
    blkPoolSmall().Put(std::move(buf));
  } else if (cap < defaultLargeBlockSize) {
    blkPoolMedium().Put(std::move(buf));
  } else {
    blkPoolBig().Put(std::move(buf));
  }
}

void drainMsgBlockPools() {
  blkPoolSmall().Drain();
  blkPoolMedium().Drain();
  blkPoolBig().Drain();
}

}  // namespace wuzoim::filestore
