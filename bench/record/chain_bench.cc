// Encode and decode of a block with 1,000 pay transactions and of a chain snapshot of 781 full
// witnesses: ours against stock protoc output of the same schema files with libprotobuf. Each
// encode also reports how many allocations one encoding makes.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/record/codec_bench.h"
#include "blockheadandtxs.pb.h"
#include "snapshotchain.pb.h"
#include "wuzo_chain/protos/sample.h"

void* operator new(std::size_t n) {
  record_bench::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ours = wuzo_chain::protos;

// Both sides encode records decoded from the same bytes, so their memory is laid out alike.
template <class Ours>
Ours Decoded(const Ours& built) {
  Ours out;
  (void)out.Unmarshal(*built.Marshal());
  return out;
}

const ours::BlockHeadAndTxs& Block() {
  static const ours::BlockHeadAndTxs b = Decoded(ours::SampleBlock(1000));
  return b;
}
const ours::SnapshotChain& Snapshot() {
  // Printable address keys: the stock runtime refuses text keys that are not UTF-8.
  static const ours::SnapshotChain s = Decoded(ours::SampleSnapshot(781, true));
  return s;
}

using namespace record_bench;

void BM_BlockEncodeOurs(benchmark::State& s) { OursEncode(s, Block()); }
void BM_BlockEncodeStock(benchmark::State& s) {
  StockEncode(s, ToStock<protos::BlockHeadAndTxs>(Block()));
}
void BM_BlockDecodeOurs(benchmark::State& s) { OursDecode(s, Block()); }
void BM_BlockDecodeStock(benchmark::State& s) {
  StockDecode(s, ToStock<protos::BlockHeadAndTxs>(Block()));
}
void BM_SnapshotEncodeOurs(benchmark::State& s) { OursEncode(s, Snapshot()); }
void BM_SnapshotEncodeStock(benchmark::State& s) {
  StockEncode(s, ToStock<protos::SnapshotChain>(Snapshot()));
}
void BM_SnapshotDecodeOurs(benchmark::State& s) { OursDecode(s, Snapshot()); }
void BM_SnapshotDecodeStock(benchmark::State& s) {
  StockDecode(s, ToStock<protos::SnapshotChain>(Snapshot()));
}

BENCHMARK(BM_BlockEncodeOurs);
BENCHMARK(BM_BlockEncodeStock);
BENCHMARK(BM_BlockDecodeOurs);
BENCHMARK(BM_BlockDecodeStock);
BENCHMARK(BM_SnapshotEncodeOurs);
BENCHMARK(BM_SnapshotEncodeStock);
BENCHMARK(BM_SnapshotDecodeOurs);
BENCHMARK(BM_SnapshotDecodeStock);

}  // namespace
