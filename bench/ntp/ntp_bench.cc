// The network time against the local wall clock it corrects, from 8 threads at once: reading the
// shared offset must cost next to nothing beside the clock read itself.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quellnet/ntp/ntp.h"

namespace {

void BM_SystemClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}
BENCHMARK(BM_SystemClockNow)->Threads(8)->UseRealTime();

void BM_GetNtpTime(benchmark::State& state) {
  if (state.thread_index() == 0) quellnet::ntp::ntpOffSetTime.store(1'500'000);
  for (auto _ : state) benchmark::DoNotOptimize(quellnet::ntp::GetNtpTime());
}
BENCHMARK(BM_GetNtpTime)->Threads(8)->UseRealTime();

}  // namespace
