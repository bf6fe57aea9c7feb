#include "storage/init.h"

#include <thread>

#include "platform/sched/scheduler.h"
#include "storage/compress.h"
#include "storage/config.h"
#include "storage/module.h"
#include "storage/process_code.h"
#include "storage/pull_chunk.h"

namespace storage {

void Init() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Settings first: the registries below read them.
    MainNetNetId = 1;
    Cfi = StorageConfig{};
    CloudStorageABI = CloudStorageMetaData.ABI;
    TervilABI = TervilMetaData.ABI;
    TervilBin = TervilMetaData.Bin;
    ProxyABI = ProxyMetaData.ABI;
    ProxyBin = ProxyMetaData.Bin;
    backup.m.clear();
    backup.Counts = [] { return std::optional<std::map<std::string, int64_t>>(); };
    Compressers.clear();
    Compressers[0] = std::make_shared<DoNothingCompressr>();
    Compressers[IsCompress] = std::make_shared<GzipCompresser>();
    for (int i = 0; i < AsyncPullChunkTasks; ++i) UserChan.TrySend(true);
    // The puller blocks on its channels, so it has a thread of its own; never joined, it ends
    // with the process.
    static std::jthread* puller = new std::jthread([](std::stop_token st) {
      PullChunks(UserChan, UserM, GoonChan, AsyncUploadPullChunkChan, st);
    });
    (void)puller;
    static auto* reset = new std::shared_ptr<platform::sched::Timer>(
        platform::sched::Scheduler::Default().Every(std::chrono::seconds(300), ResetChunkCounters));
    (void)reset;
    RegisterProcessCodeTexts();
  });
}

}  // namespace storage
