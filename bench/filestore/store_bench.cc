// Appending with storeRawMsg, synchronous and asynchronous, with 200 B and 1 KiB payloads,
// beside a peer that writes the same record bytes with one write(2) per record. Rates are of
// wall time: the asynchronous mode's writing runs on another thread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "wuzoim/filestore/filestore.h"

namespace fstore = wuzoim::filestore;
namespace fsys = std::filesystem;

namespace {

// Measures the append path of a store against bare writes to one file. Each benchmark starts from
// an emptied scratch directory, appends kBatch records per timed iteration, and removes the
// directory at the end. Files keep growing from iteration to iteration, and both sides report
// records and record bytes, so their rates can be compared directly.
constexpr int kBatch = 10000;

std::string scratchDir(const std::string& name) {
  const char* d = std::getenv("MORVELA_BENCH_DIR");
  std::string dir = (d ? std::string(d) : fsys::temp_directory_path().string()) + "/" + name;
  fsys::remove_all(dir);
  return dir;
}

void BM_StoreRawMsg(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  const bool async = state.range(1) != 0;
  std::string dir = scratchDir("filestore_store_bench");
  fstore::FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = fstore::NoCipher;
  fc.AsyncFlush = async;
  fstore::StreamConfig sc;
  sc.Name = "db-global";
  auto fs = fstore::NewFileStoreWithCreated(fc, sc, std::chrono::system_clock::now());
  if (!fs) std::abort();
  std::string body(payload, 'x');
  std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  uint64_t records = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      // The lock is taken anew for each record, so its cost is part of the measured append;
      // storeRawMsg is handed the lock already held.
      std::unique_lock lk((*fs)->mu);
      if ((*fs)->storeRawMsg(lk, "im.log", {}, msg, 0, fstore::nowNanos(), 0)) std::abort();
    }
    records += kBatch;
  }
  // Asynchronous appends count once they are in their files.
  if ((*fs)->lmb && (*fs)->lmb->flushPendingMsgs()) std::abort();
  const uint64_t rl = fstore::fileStoreMsgSize("im.log", {}, msg);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(records * rl));
  // Resets the shared_ptr held in the result, dropping this function's reference to the store
  // before its directory is removed.
  fs->reset();
  fsys::remove_all(dir);
}

void BM_WritePerRecord(benchmark::State& state) {
  const size_t payload = static_cast<size_t>(state.range(0));
  std::string dir = scratchDir("filestore_write_bench");
  fsys::create_directories(dir);
  int fd = ::open((dir + "/1.blk").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  // The 6 is the length of "im.log", the subject used in BM_StoreRawMsg, so a 200-byte payload
  // gives emptyRecordLen + 206 bytes here.
  std::string rec(fstore::emptyRecordLen + 6 + payload, 'x');
  uint64_t records = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) {
      // A short write aborts just like an error, since the byte rate below assumes that every
      // record was written whole. Nothing is synced to disk in the loop.
      if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) std::abort();
    }
    records += kBatch;
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.SetBytesProcessed(static_cast<int64_t>(records * rec.size()));
  fsys::remove_all(dir);
}

// The product gives four runs, each payload once with async 0 and once with async 1.
BENCHMARK(BM_StoreRawMsg)
    ->ArgsProduct({{200, 1024}, {0, 1}})
    ->ArgNames({"payload", "async"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePerRecord)
    ->Arg(200)
    ->Arg(1024)
    ->ArgName("payload")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
