#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "utils/chan.h"
#include "utils/clock.h"

namespace storage {

struct GNode {
  std::string RealId;
  std::string Vid;
};

// One chunk to pull.
struct PullChunkChan {
  std::string FileHash;
  std::string Hash;
  uint64_t Size = 0;
  uint64_t No = 0;
  uint8_t Type = 0;
  std::optional<std::string> Proxy;  // an overlay network address
  std::optional<GNode> QuickNode;
  std::string Mid;
  std::string Target;
  uint64_t Index = 0;
};

// The chunks waiting to be pulled, by key.
class Manager {
 public:
  explicit Manager(utils::Clock& clock = utils::Clock::Real()) : clock_(clock) {}

  // Takes one waiting chunk: the last added of some key. A key left empty is dropped once it has
  // been seen empty for 60 s.
  platform::error::Result<PullChunkChan> Load();

  std::mutex lock;
  std::map<std::string, std::vector<PullChunkChan>> m;
  std::chrono::system_clock::time_point check{};  // zero until an empty key was first seen

 private:
  utils::Clock& clock_;
};

// "没有待拉取的块了": no chunk is waiting.
extern const platform::error::Error ErrNoChunkToPull;

inline constexpr int AsyncPullChunkTasks = 4;

extern Manager& UserM;
// Tokens of the chunk puller, continue signals, and the queue pulled chunks go to.
extern utils::Chan<bool>& UserChan;
extern utils::Chan<bool>& GoonChan;
extern utils::Chan<PullChunkChan>& AsyncUploadPullChunkChan;
extern std::atomic<int32_t> ChunksOfReceived;
extern std::atomic<int32_t> ChunksOfDownloaded;

// The chunk puller: takes a token, loads a chunk and hands it on; when none waits, it waits for a
// continue signal and puts the token back. Ends when st is stopped.
void PullChunks(utils::Chan<bool>& tokens, Manager& manager, utils::Chan<bool>& goon,
                utils::Chan<PullChunkChan>& out, std::stop_token st);

// The counter reset of every 300 s.
void ResetChunkCounters();

}  // namespace storage
