// The record checksum as the store computes it, over the pieces of a record where they lie,
// beside its peer that first copies the pieces into one reused buffer and hashes that once.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wuzoim/filestore/hash.h"

namespace fstore = wuzoim::filestore;

namespace {

// A record of the given payload: sequence word and time, a subject, the payload.
struct Record {
  explicit Record(size_t payload) : bytes(22 + 6 + payload + 8, '\0') {
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 131 + 7);
  }
  std::span<const uint8_t> at(size_t off, size_t n) const {
    return {reinterpret_cast<const uint8_t*>(bytes.data()) + off, n};
  }
  std::string bytes;
};

void BM_RecordChecksumPieces(benchmark::State& st) {
  const size_t payload = static_cast<size_t>(st.range(0));
  Record r(payload);
  fstore::HighwayHash64 hh = fstore::HashKeyedBy("db-global-1");
  for (auto _ : st) {
    hh.Reset();
    hh.Write(r.at(4, 16));
    hh.Write(r.at(22, 6));
    hh.Write(r.at(28, payload));
    benchmark::DoNotOptimize(hh.Sum64());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (payload + 22)));
}

void BM_RecordChecksumCopied(benchmark::State& st) {
  const size_t payload = static_cast<size_t>(st.range(0));
  Record r(payload);
  fstore::HighwayHash64 hh = fstore::HashKeyedBy("db-global-1");
  std::vector<uint8_t> buf;
  for (auto _ : st) {
    buf.clear();
    for (auto piece : {r.at(4, 16), r.at(22, 6), r.at(28, payload)}) {
      buf.insert(buf.end(), piece.begin(), piece.end());
    }
    benchmark::DoNotOptimize(hh.Hash(buf));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * (payload + 22)));
}

BENCHMARK(BM_RecordChecksumPieces)->Arg(100)->Arg(1024)->Arg(16384);
BENCHMARK(BM_RecordChecksumCopied)->Arg(100)->Arg(1024)->Arg(16384);

}  // namespace
