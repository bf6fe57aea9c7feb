// The store wrapper's overlay against raw LevelDB, both on an in-memory file system.

#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/helpers/memenv.h>
#include <leveldb/write_batch.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/leveldb/engine.h"
#include "platform/leveldb/store.h"
#include "wuzo_chain/db/leveldb/leveldb.h"

namespace {

using wuzo_chain::db::leveldb::LevelDB;

std::string Key(int i) { return "key" + std::to_string(1'000'000 + i); }
const std::string kValue(100, 'v');

struct Wrapped {
  std::unique_ptr<LevelDB> db;
  explicit Wrapped(int filterBits = 0) {
    platform::leveldb::Options o;
    o.filterBits = filterBits;
    o.memEnv = std::make_shared<platform::leveldb::MemEnv>();
    auto s = *platform::leveldb::Store::Open("/w", o);
    db = std::make_unique<LevelDB>("/w", wuzo_chain::db::leveldb::LevelDBEngine(s));
  }
};

struct Raw {
  std::unique_ptr<leveldb::Env> env{leveldb::NewMemEnv(leveldb::Env::Default())};
  std::unique_ptr<leveldb::DB> db;
  Raw() {
    leveldb::Options o;
    o.create_if_missing = true;
    o.env = env.get();
    leveldb::DB* d = nullptr;
    (void)leveldb::DB::Open(o, "/r", &d);
    db.reset(d);
  }
};

void BM_OverlayPut(benchmark::State& st) {
  Wrapped w;
  int i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(w.db->Set(Key(i++ % 100'000), kValue));
}
BENCHMARK(BM_OverlayPut);

// Keys spread as the chain's are (hashes and addresses), not in order.
std::string SpreadKey(uint64_t i) {
  std::string k = "acct_";
  for (int r = 0; r < 4; r++) {
    uint64_t h = std::hash<uint64_t>()(i * 0x9e3779b97f4a7c15ULL + r) * 0xff51afd7ed558ccdULL;
    k.append(reinterpret_cast<const char*>(&h), sizeof(h));
  }
  return k;
}

// A block's counting: 40,000 fresh keys set beside 100,000 pending ones, a journal open; only
// the sets are timed.
void BM_OverlayPutFresh40kJournaled(benchmark::State& st) {
  Wrapped w;
  uint64_t next = 0;
  for (auto _ : st) {
    st.PauseTiming();
    w.db->ResetSnap();
    for (int i = 0; i < 100'000; i++) (void)w.db->Set(SpreadKey(next++), kValue);
    w.db->GetSnap().OpenJournal();
    std::vector<std::string> keys;
    for (int i = 0; i < 40'000; i++) keys.push_back(SpreadKey(next++));
    st.ResumeTiming();
    for (const std::string& k : keys) benchmark::DoNotOptimize(w.db->Set(k, kValue));
    st.PauseTiming();
    w.db->GetSnap().CloseJournal();
    st.ResumeTiming();
  }
}
BENCHMARK(BM_OverlayPutFresh40kJournaled)->Unit(benchmark::kMillisecond);

// A full block's check of which transactions are stored: 11,000 keys the store does not hold,
// beside 200,000 committed ones, with the node's Bloom filter.
struct StoredKeys {
  Wrapped w{wuzo_chain::db::leveldb::defaultFilterBits};
  std::vector<std::string> absent;
  StoredKeys() {
    for (int i = 0; i < 200'000; i++) (void)w.db->Set(SpreadKey(i), kValue);
    (void)w.db->StoreSnapAndReset({});
    for (int i = 0; i < 11'000; i++) absent.push_back(SpreadKey(1'000'000 + i));
  }
};

void BM_HasEach11k(benchmark::State& st) {
  StoredKeys s;
  for (auto _ : st) {
    for (const std::string& k : s.absent) benchmark::DoNotOptimize(s.w.db->Has(k));
  }
}
BENCHMARK(BM_HasEach11k)->Unit(benchmark::kMillisecond);

void BM_MHas11k(benchmark::State& st) {
  StoredKeys s;
  for (auto _ : st) benchmark::DoNotOptimize(s.w.db->MHas(s.absent));
}
BENCHMARK(BM_MHas11k)->Unit(benchmark::kMillisecond);

void BM_RawWriteBatchPut(benchmark::State& st) {
  Raw r;
  int i = 0;
  for (auto _ : st) {
    leveldb::WriteBatch b;
    b.Put(Key(i++ % 100'000), kValue);
    benchmark::DoNotOptimize(r.db->Write(leveldb::WriteOptions(), &b));
  }
}
BENCHMARK(BM_RawWriteBatchPut);

void BM_OverlayGetCommitted(benchmark::State& st) {
  Wrapped w;
  for (int i = 0; i < 10'000; i++) (void)w.db->Set(Key(i), kValue);
  (void)w.db->StoreSnapAndReset({});
  int i = 0;
  for (auto _ : st) benchmark::DoNotOptimize(w.db->Get(Key(i++ % 10'000)));
}
BENCHMARK(BM_OverlayGetCommitted);

void BM_RawGet(benchmark::State& st) {
  Raw r;
  for (int i = 0; i < 10'000; i++) (void)r.db->Put(leveldb::WriteOptions(), Key(i), kValue);
  int i = 0;
  std::string v;
  for (auto _ : st) benchmark::DoNotOptimize(r.db->Get({}, Key(i++ % 10'000), &v));
}
BENCHMARK(BM_RawGet);

void BM_OverlayMGet100(benchmark::State& st) {
  Wrapped w;
  for (int i = 0; i < 10'000; i++) (void)w.db->Set(Key(i), kValue);
  (void)w.db->StoreSnapAndReset({});
  std::vector<std::string> keys;
  for (int i = 0; i < 100; i++) keys.push_back(Key(i * 97));
  for (auto _ : st) benchmark::DoNotOptimize(w.db->MGet(keys));
}
BENCHMARK(BM_OverlayMGet100);

// Only the write itself is timed (manual time): building and tearing down the stores is not.
void BM_StoreSnap100k(benchmark::State& st) {
  for (auto _ : st) {
    Wrapped w;
    for (int i = 0; i < 100'000; i++) (void)w.db->Set(Key(i), kValue);
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(w.db->StoreSnap({}));
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_StoreSnap100k)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_RawWriteBatch100k(benchmark::State& st) {
  for (auto _ : st) {
    Raw r;
    std::vector<std::string> keys;
    for (int i = 0; i < 100'000; i++) keys.push_back(std::string("\x00\x01", 2) + Key(i));
    auto t0 = std::chrono::steady_clock::now();
    leveldb::WriteBatch b;
    for (const std::string& k : keys) b.Put(k, kValue);
    benchmark::DoNotOptimize(r.db->Write(leveldb::WriteOptions(), &b));
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_RawWriteBatch100k)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_HGetAll10kBeside100kPending(benchmark::State& st) {
  Wrapped w;
  for (int i = 0; i < 10'000; i++) (void)w.db->HSet("hash", Key(i), kValue);
  (void)w.db->StoreSnapAndReset({});
  for (int i = 0; i < 100'000; i++) (void)w.db->Set(Key(i), kValue);
  for (auto _ : st) benchmark::DoNotOptimize(w.db->HGetAll("hash"));
}
BENCHMARK(BM_HGetAll10kBeside100kPending)->Unit(benchmark::kMillisecond);

void BM_RawIterator10k(benchmark::State& st) {
  Raw r;
  Wrapped codec;
  leveldb::WriteBatch b;
  for (int i = 0; i < 10'000; i++) b.Put(codec.db->HEncodeHashKey("hash", Key(i)), kValue);
  (void)r.db->Write({}, &b);
  std::string start = codec.db->HEncodeHashKey("hash", ""), stop = codec.db->hEncodeStopKey("hash");
  for (auto _ : st) {
    std::unique_ptr<leveldb::Iterator> it(r.db->NewIterator({}));
    size_t n = 0;
    for (it->Seek(start); it->Valid() && it->key().compare(stop) < 0; it->Next()) {
      std::string k = it->key().ToString(), v = it->value().ToString();
      n += k.size() + v.size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RawIterator10k)->Unit(benchmark::kMillisecond);

void BM_DelInRange250k(benchmark::State& st) {
  for (auto _ : st) {
    Wrapped w;
    for (int i = 0; i < 250'000; i++) (void)w.db->Set(Key(i), kValue);
    (void)w.db->StoreSnapAndReset({});
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(w.db->LevelDBDelInRange(std::string("\x00\x01", 2)));
    st.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_DelInRange250k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

// The large writes above allocate tens of MiB per iteration. With glibc's adaptive thresholds,
// whether those pages are still the process's from the previous iteration or must be faulted in
// afresh depends on what else lives in the heap, so one side could run warm and the other cold
// (each fresh page costs a fault, which on a shared virtual machine decided the ratio). Fixed
// thresholds keep freed memory in the heap: both sides are measured on warm memory.
int main(int argc, char** argv) {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
