#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/error/error.h"

namespace wuzoim::filestore {

// A counting semaphore bounding the blocking file operations of every store of the process.
class DiskTokens {
 public:
  explicit DiskTokens(int n) : free_(n), size_(n) {}
  void Acquire();
  void Release();
  int Size() const { return size_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int size_;
};

// Number of tokens for a process that may run on `procs` processors at once.
int DiskTokensFor(int procs);

// The process-wide instance.
DiskTokens& dios();

// Holds one disk token for a scope; the token goes back also when the operation fails.
class DiosToken {
 public:
  DiosToken() { dios().Acquire(); }
  ~DiosToken() { dios().Release(); }
  DiosToken(const DiosToken&) = delete;
  DiosToken& operator=(const DiosToken&) = delete;
};

// The text of errno as an error, with the operation and path in front.
platform::error::Error ErrnoError(const std::string& op, const std::string& path, int err);
// True when err came from a missing file.
bool IsNotExist(const platform::error::Error& err);
// True when err came from a permission refusal.
bool IsPermission(const platform::error::Error& err);

// Writes data to name (created or truncated) with synchronous writes, under a disk token.
platform::error::Error writeFileWithSync(const std::string& name, std::span<const uint8_t> data,
                                         mode_t mode);
// writeFileWithSync when syncAlways, else an ordinary whole-file write under a disk token.
platform::error::Error writeFileWithOptionalSync(bool syncAlways, const std::string& name,
                                                 std::span<const uint8_t> data, mode_t mode);

// Syncs a directory, so that renames and new entries in it survive a crash.
platform::error::Error syncDir(const std::string& dir);
// Renames from over to and then syncs the directory of to.
platform::error::Error renameSynced(const std::string& from, const std::string& to);

// The first of "path.bad", "path.bad.1", "path.bad.2", ... that does not exist, so that setting
// a file aside never overwrites one set aside before.
std::string freeBadName(const std::string& path);
// Renames path to its free ".bad" name (the damaged file is kept, never deleted).
platform::error::Error setAside(const std::string& path);

// A free name for the tree a purge takes out of use, "__msgs__.SEQ.TS.N": unique, so that the
// removal of one purge's tree never meets the next purge's, and carrying the store's last
// sequence and its time, for an opening after a purge cut short.
std::string purgedTreeName(const std::string& storeDir, uint64_t lastSeq, int64_t lastTs);
// The largest last sequence that the trees of purges left in storeDir carry, with its time;
// {0, 0} when there are none.
std::pair<uint64_t, int64_t> purgedTreesLast(const std::string& storeDir);
// Removes what purges left in storeDir ("__msgs__" and "__msgs__.*"); failures are ignored.
// The caller holds a disk token.
void removePurgedTrees(const std::string& storeDir);

using Time = std::chrono::system_clock::time_point;
// 0 for the zero time (the epoch default), else nanoseconds since the Unix epoch.
int64_t timestampNormalized(Time t);
// The inverse: the zero time for 0.
inline Time fromNanos(int64_t ns) {
  return ns == 0 ? Time{} : Time{} + std::chrono::nanoseconds(ns);
}

// The current time in nanoseconds since the Unix epoch.
int64_t nowNanos();
// The same from the clock's last tick (a few milliseconds behind at most), at a fraction of the
// cost of a precise reading: for the marks that only age a block's cache, which every read sets.
int64_t nowNanosCoarse();

// "512 B", "8.00 MB".
std::string friendlyBytes(int64_t n);

constexpr uint64_t maxBlockSize = 8388608;
constexpr uint64_t defaultLargeBlockSize = 8388608;
constexpr uint64_t defaultMediumBlockSize = 4194304;
constexpr uint64_t defaultSmallBlockSize = 1048576;
constexpr uint64_t defaultKVBlockSize = 2097152;
constexpr uint64_t maximumEncryptedBlockSize = 2097152;
constexpr uint64_t minBlockSize = 32000;

// The block size used when the configuration leaves it 0.
uint64_t dynBlkSize(int retention, int64_t maxBytes, bool encrypted);

}  // namespace wuzoim::filestore
