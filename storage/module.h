#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "platform/bitmap/bitmap.h"
#include "platform/error/error.h"
#include "platform/sched/scheduler.h"

namespace storage {

// The module's interval-task centre; nothing in this program adds tasks to it.
struct TaskRecord {
  std::string Name;
  std::function<platform::error::Error()> Method;
  std::chrono::nanoseconds Interval{0};
  std::shared_ptr<platform::sched::Timer> Tick;
};

struct Taskthread {
  int Num = 0;
  std::map<std::string, TaskRecord> Tasks;
  std::mutex Lock;
};

extern Taskthread TaskCenter;

// Chunk bitmaps by number and hash, each a compressed bitmap of 64-bit values; empty in this
// program.
using Bitmap64 = platform::bitmap::Bitmap64;
extern std::map<uint64_t, std::map<std::string, Bitmap64>> hashBitMap;
extern std::shared_mutex hashMu;

struct DownloadRecord {
  std::string FileHash;
  std::string Path;
};
extern std::map<std::string, DownloadRecord> downloadList;

// The peer sender's table of pending sends, by message id.
extern std::map<std::string, std::string> peerSenders;

// The backup record: its map and the function that gives the counts to back up.
struct Backup {
  std::map<std::string, int64_t> m;
  std::function<std::optional<std::map<std::string, int64_t>>()> Counts;
};
extern Backup backup;

// The three contract descriptions. Only their sizes are known here, so their texts stay empty.
struct MetaData {
  std::string ABI;
  std::string Bin;
};
extern const MetaData CloudStorageMetaData;
extern const MetaData TervilMetaData;
extern const MetaData ProxyMetaData;
extern std::string CloudStorageABI;
extern std::string TervilABI;
extern std::string TervilBin;
extern std::string ProxyABI;
extern std::string ProxyBin;

}  // namespace storage
