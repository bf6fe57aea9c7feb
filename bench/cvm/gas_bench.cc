// Programs that run until their gas is spent, at 10^6 and 10^7 gas: an arithmetic loop beside
// the worst loops a contract can write for the time its gas buys (copies over memory paid once,
// calls into a 4 MiB contract, one-byte copies of that contract's code, creations from 64 KiB of
// init code). Each should take at most a few times the arithmetic loop's time at the same gas,
// and the ratio should not grow with the gas. Each reports the opcodes its run fetched and the
// heap allocations the run made.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/cvm/harness.h"
#include "bench/cvm/heap_count.h"
#include "fmt/format.h"
#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/cvm.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace {

namespace vm = wuzo_chain::cvm::vm;
namespace cu = wuzo_chain::cvm::common::cvmutils;
using keystore::v2::coin_address::AddressCoin;
using wuzo_chain::cvm::common::cvmutils::Int;

constexpr size_t kBigCode = size_t{4} << 20;
constexpr size_t kCopy = 64 * 1024;

struct World {
  wuzo_chain::cvm::common::ChainSettings settings;
  vm::testing::MemoryStore store{settings};
  AddressCoin self = store.NewAddress("self");
  AddressCoin big = store.NewAddress("big");

  World() {
    cu::Init();
    wuzo_chain::cvm::abi::Init();
    vm::opcodes::Init();
    vm::instructions::Load();
    store.Deploy(big, std::vector<uint8_t>(kBigCode, 0));  // its first byte is STOP
  }

  std::string BigWord() {
    const auto a = cu::AddressCoinToAddress(settings, big);
    return fmt::format("0x{:02x}", fmt::join(a.b, ""));
  }

  // One run until the gas is spent; returns the opcodes it fetched.
  uint64_t Run(const std::vector<uint8_t>& code, uint64_t gas, std::vector<uint8_t> data = {}) {
    auto machine = bench_cvm::Machine(store, settings, self, code, gas, std::move(data));
    auto [res, err] = machine->ExecuteContract(false, 0);
    if (err.Text() != "out of gas") std::abort();
    return machine->GetPcCountAndTimeUsed().first;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void RunLoop(benchmark::State& state, const std::string& text, std::vector<uint8_t> data = {}) {
  World& w = TheWorld();
  const std::vector<uint8_t> code = vm::testing::Asm(text);
  const uint64_t gas = static_cast<uint64_t>(state.range(0));
  uint64_t ops = 0;
  const uint64_t allocs = bench_cvm::HeapAllocations();
  for (auto _ : state) ops += w.Run(code, gas, data);
  const double runs = static_cast<double>(state.iterations());
  state.counters["opcodes"] = benchmark::Counter(static_cast<double>(ops) / runs);
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(bench_cvm::HeapAllocations() - allocs) / runs);
}

void BM_GasArith(benchmark::State& state) {
  RunLoop(state, "PUSH 0 loop: PUSH 3 MUL PUSH 1 ADD PUSH @loop JUMP");
}

// CALLDATACOPY(0, 0, 64 KiB) again and again over the memory the first copy paid for.
void BM_GasCopy(benchmark::State& state) {
  RunLoop(state, "loop: CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY PUSH @loop JUMP",
          std::vector<uint8_t>(kCopy, 7));
}

void BM_GasCallBig(benchmark::State& state) {
  RunLoop(state, "loop: PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH " + TheWorld().BigWord() +
                     " PUSH 1 CALL POP PUSH @loop JUMP");
}

void BM_GasExtCodeCopyBig(benchmark::State& state) {
  RunLoop(state, "loop: PUSH 1 PUSH 0 PUSH 0 PUSH " + TheWorld().BigWord() +
                     " EXTCODECOPY PUSH @loop JUMP");
}

// CREATE of 64 KiB of init code again and again over memory paid once; the code is zeros, so
// each child stops at once and leaves an empty contract.
void BM_GasCreate(benchmark::State& state) {
  RunLoop(state,
          "PUSH 1 PUSH 0xffff MSTORE8 loop: PUSH 0x10000 PUSH 0 PUSH 0 CREATE POP PUSH @loop JUMP");
}

BENCHMARK(BM_GasArith)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GasCopy)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GasCallBig)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GasExtCodeCopyBig)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GasCreate)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
