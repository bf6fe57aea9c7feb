// The encode and decode loops the record benchmarks share: ours against stock protoc output.
// Each encode also reports the bytes written and the allocations one encoding makes, counted by
// the binary's replacement of operator new (chain_bench.cc).
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

namespace record_bench {

inline std::atomic<long> allocations{0};

template <class Stock, class Ours>
Stock ToStock(const Ours& o) {
  Stock s;
  s.ParseFromString(*o.Marshal());
  return s;
}

template <class Ours>
void OursEncode(benchmark::State& state, const Ours& m) {
  long before = allocations.load();
  benchmark::DoNotOptimize(m.Marshal());
  state.counters["allocs"] = static_cast<double>(allocations.load() - before);
  state.counters["bytes"] = static_cast<double>(m.Size());
  for (auto _ : state) {
    auto bytes = m.Marshal();
    benchmark::DoNotOptimize(bytes);
  }
}

template <class Ours>
void OursDecode(benchmark::State& state, const Ours& m) {
  const std::string bytes = *m.Marshal();
  for (auto _ : state) {
    Ours out;
    auto err = out.Unmarshal(bytes);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out);
  }
}

template <class Stock>
void StockEncode(benchmark::State& state, const Stock& m) {
  long before = allocations.load();
  benchmark::DoNotOptimize(m.SerializeAsString());
  state.counters["allocs"] = static_cast<double>(allocations.load() - before);
  state.counters["bytes"] = static_cast<double>(m.ByteSizeLong());
  for (auto _ : state) {
    std::string bytes = m.SerializeAsString();
    benchmark::DoNotOptimize(bytes);
  }
}

template <class Stock>
void StockDecode(benchmark::State& state, const Stock& m) {
  const std::string bytes = m.SerializeAsString();
  for (auto _ : state) {
    Stock out;
    bool ok = out.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace record_bench
