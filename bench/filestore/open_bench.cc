// Opening a store of 1, 100 and 1000 blocks with a valid state file, without one (the block scan)
// and with a damaged one (read, refused, then the scan), in one run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace fstore = wuzoim::filestore;
namespace fsys = std::filesystem;

namespace {

// Times opening a store under three conditions of its state file. storeOfBlocks prepares one
// directory per block count and leaves it on disk; runOpen then puts index.db into the wanted
// condition before each timed open. The three benchmarks share these directories, so the first to
// need one builds it, outside its timed loop. index.db is restored from index.db.good, which stays
// untouched once built.
constexpr uint64_t kBlockSize = 4096;

fstore::FileStoreConfig openConfig(const std::string& dir) {
  fstore::FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = fstore::NoCipher;
  fc.BlockSize = kBlockSize;
  return fc;
}

fstore::StreamConfig openStream() {
  fstore::StreamConfig sc;
  sc.Name = "db-global";
  sc.Subjects = {"ev.>"};
  return sc;
}

std::shared_ptr<fstore::FileStore> openStore(const std::string& dir) {
  auto fs = fstore::NewFileStoreWithCreated(openConfig(dir), openStream(),
                                            std::chrono::system_clock::now());
  if (!fs) std::abort();
  return *fs;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store of the given number of full blocks with its state file; returns its directory.
std::string storeOfBlocks(int blocks) {
  // The directory name carries only the block count, so after a change to the block size or the
  // records, old directories must be deleted or they are reused as they stand.
  const char* base = std::getenv("MORVELA_BENCH_DIR");
  std::string dir = (base ? std::string(base) : fsys::temp_directory_path().string()) +
                    "/filestore_open_bench_" + std::to_string(blocks);
  // The good copy is made last, so its presence marks a finished build; a directory without it is
  // wiped and built again.
  if (fsys::exists(dir + "/msgs/index.db.good")) return dir;
  fsys::remove_all(dir);
  {
    auto fs = openStore(dir);
    // Declared after fs, so the mutex is unlocked before the store can be destroyed.
    std::unique_lock lk(fs->mu);
    std::string body(100, 'b');
    // Runs until there is one block more than asked for: with blocks = 1 it stops once blks holds
    // two, the full one and a newly begun one.
    for (uint64_t seq = 1; fs->blks.size() <= static_cast<size_t>(blocks); seq++) {
      std::string subj = "ev." + std::to_string(seq % 64);
      if (!fs->writeMsgRecord(seq, static_cast<int64_t>(seq), subj, {}, fstore::bytesOf(body))) {
        std::abort();
      }
      fs->state.LastSeq = seq;
    }
  }
  // Reopened by a scan, which fills the subject index, then written out.
  auto fs = openStore(dir);
  if (fs->_writeFullState(true)) std::abort();
  fs.reset();
  fsys::copy_file(dir + "/msgs/index.db", dir + "/msgs/index.db.good");
  return dir;
}

enum Mode { kValid, kMissing, kDamaged };

void runOpen(benchmark::State& st, Mode mode) {
  int blocks = static_cast<int>(st.range(0));
  std::string dir = storeOfBlocks(blocks);
  const std::string idx = dir + "/msgs/index.db";
  std::string good = readAll(idx + ".good");
  std::string damaged = good;
  // Flips one bit in the middle byte; the length stays the same, so only the content differs from
  // the good file.
  damaged[damaged.size() / 2] ^= 0x01;
  for (auto _ : st) {
    st.PauseTiming();
    if (mode == kMissing) {
      fsys::remove(idx);
    } else {
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the timed open starts.
      std::ofstream(idx, std::ios::binary | std::ios::trunc) << (mode == kValid ? good : damaged);
    }
    st.ResumeTiming();
    auto fs = openStore(dir);
    benchmark::DoNotOptimize(fs->State().Msgs);
    st.PauseTiming();
    fs.reset();
    st.ResumeTiming();
  }
  st.counters["blocks"] = blocks;
}

void BM_OpenWithStateFile(benchmark::State& st) { runOpen(st, kValid); }
void BM_OpenWithoutStateFile(benchmark::State& st) { runOpen(st, kMissing); }
void BM_OpenDamagedStateFile(benchmark::State& st) { runOpen(st, kDamaged); }

BENCHMARK(BM_OpenWithStateFile)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenWithoutStateFile)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenDamagedStateFile)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
