// Sequential loading by sequence from a store of about 1 GB per payload size, as the history
// import reads it, beside a plain `cat` of the same block files into /dev/null. The opening
// (through "index.db") is the counter open_s, apart from the reads that the iterations time.
//
// MORVELA_BENCH_DIR picks the scratch directory (default: the system temporary directory) and
// MORVELA_BENCH_MB the store size (default 1024). The stores are removed at the end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "wuzoim/filestore/filestore.h"

namespace fstore = wuzoim::filestore;
namespace fsys = std::filesystem;

namespace {

std::string scratch() {
  const char* d = std::getenv("MORVELA_BENCH_DIR");
  return d ? d : fsys::temp_directory_path().string();
}

uint64_t storeBytes() {
  const char* mb = std::getenv("MORVELA_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024) * 1024 * 1024;
}

fstore::FileStoreConfig config(const std::string& dir) {
  fstore::FileStoreConfig fc;
  fc.StoreDir = dir;
  fc.Cipher = fstore::NoCipher;
  fc.Compression = fstore::S2Compression;
  return fc;
}

fstore::StreamConfig stream() {
  fstore::StreamConfig sc;
  sc.Name = "db-global";
  return sc;
}

// Builds (once per payload size) a store of about storeBytes() of records; returns its path.
std::string storeFor(size_t payload) {
  std::string dir = scratch() + "/filestore_bench_" + std::to_string(payload);
  if (fsys::exists(dir + "/meta.inf")) return dir;
  fsys::remove_all(dir);
  auto fs =
      fstore::NewFileStoreWithCreated(config(dir), stream(), std::chrono::system_clock::now());
  if (!fs) std::abort();
  // Each record half random, half repeated bytes: roughly the mix of encoded log entries, and
  // no long repeats across records for the block compression to find.
  std::mt19937_64 rng(42);
  std::string body(payload, 'a');
  uint64_t n = storeBytes() / (payload + 30);
  std::unique_lock lk((*fs)->mu);
  for (uint64_t s = 1; s <= n; s++) {
    for (size_t i = 0; i + 8 <= payload / 2; i += 8) {
      uint64_t v = rng();
      std::memcpy(body.data() + i, &v, 8);
    }
    auto span = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    if (!(*fs)->writeMsgRecord(s, static_cast<int64_t>(s), "", {}, span)) std::abort();
    (*fs)->state.LastSeq = s;
  }
  lk.unlock();
  // Let the background recompression of the finished blocks end before reading, then write the
  // state file, so that the openings below read "index.db".
  std::this_thread::sleep_for(std::chrono::seconds(10));
  fs->reset();
  // Reopened once by a scan, which counts what the writes above left out, then written out.
  auto again =
      fstore::NewFileStoreWithCreated(config(dir), stream(), std::chrono::system_clock::now());
  if (!again) std::abort();
  if (auto e = (*again)->_writeFullState(true)) {
    std::fprintf(stderr, "state file: %s\n", e.Text().c_str());
    std::abort();
  }
  return dir;
}

void BM_LoadBySequence(benchmark::State& st) {
  size_t payload = static_cast<size_t>(st.range(0));
  std::string dir = storeFor(payload);
  uint64_t records = 0, bytes = 0;
  // One opening, as the import does per cluster, through the state file; the iterations time
  // the reads alone.
  auto t0 = std::chrono::steady_clock::now();
  auto fs =
      fstore::NewFileStoreWithCreated(config(dir), stream(), std::chrono::system_clock::now());
  double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!fs) {
    st.SkipWithError(fs.error().Text().c_str());
    return;
  }
  for (auto _ : st) {
    fstore::StoreMsg sm;
    uint64_t last = (*fs)->State().LastSeq;
    for (uint64_t s = 1; s <= last; s++) {
      auto r = (*fs)->LoadMsg(s, &sm);
      if (!r) {
        st.SkipWithError(r.error().Text().c_str());
        return;
      }
      bytes += sm.Msg.size();
    }
    records += last;
  }
  st.counters["records_per_s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
  st.counters["MB_per_s"] = benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
  st.counters["open_s"] = openSeconds;
}

void BM_CatBlockFiles(benchmark::State& st) {
  size_t payload = static_cast<size_t>(st.range(0));
  std::string dir = storeFor(payload);
  uint64_t onDisk = 0;
  for (auto& e : fsys::directory_iterator(dir + "/msgs")) onDisk += fsys::file_size(e.path());
  std::string cmd = "cat " + dir + "/msgs/*.blk > /dev/null";
  uint64_t bytes = 0;
  for (auto _ : st) {
    if (std::system(cmd.c_str()) != 0) {
      st.SkipWithError("cat failed");
      return;
    }
    bytes += onDisk;
  }
  st.counters["file_MB_per_s"] =
      benchmark::Counter(double(bytes) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_LoadBySequence)
    ->Arg(200)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_CatBlockFiles)
    ->Arg(200)
    ->Arg(1024)
    ->Arg(16384)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (size_t p : {200, 1024, 16384})
    fsys::remove_all(scratch() + "/filestore_bench_" + std::to_string(p));
  for (int b : {1, 100, 1000})
    fsys::remove_all(scratch() + "/filestore_open_bench_" + std::to_string(b));
  return 0;
}
