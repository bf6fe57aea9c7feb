#include "storage/pull_chunk.h"

namespace storage {

using namespace std::chrono;

const platform::error::Error ErrNoChunkToPull = platform::error::Error::New("没有待拉取的块了");

// Never destroyed: the chunk puller waits on them until the process ends.
Manager& UserM = *new Manager;
utils::Chan<bool>& UserChan = *new utils::Chan<bool>(AsyncPullChunkTasks);
utils::Chan<bool>& GoonChan = *new utils::Chan<bool>(1);
// Nothing drains it in this program; a bound keeps a stray producer from growing it without end.
utils::Chan<PullChunkChan>& AsyncUploadPullChunkChan = *new utils::Chan<PullChunkChan>(1024);
std::atomic<int32_t> ChunksOfReceived{0};
std::atomic<int32_t> ChunksOfDownloaded{0};

platform::error::Result<PullChunkChan> Manager::Load() {
  std::lock_guard l(lock);
  for (auto it = m.begin(); it != m.end();) {
    if (!it->second.empty()) {
      PullChunkChan c = std::move(it->second.back());
      it->second.pop_back();
      return c;
    }
    auto now = clock_.Now();
    if (check == system_clock::time_point{}) {
      check = now;
    } else if (check + 60s < now) {
      check = now;
      it = m.erase(it);
      continue;
    }
    ++it;
  }
  return platform::error::Fail(ErrNoChunkToPull);
}

void PullChunks(utils::Chan<bool>& tokens, Manager& manager, utils::Chan<bool>& goon,
                utils::Chan<PullChunkChan>& out, std::stop_token st) {
  while (tokens.Receive(st)) {
    if (auto c = manager.Load()) {
      if (!out.Send(std::move(*c), st)) return;
      continue;
    }
    if (!goon.Receive(st)) return;
    tokens.TrySend(true);
  }
}

void ResetChunkCounters() {
  ChunksOfDownloaded.store(0);
  ChunksOfReceived.store(0);
}

}  // namespace storage
