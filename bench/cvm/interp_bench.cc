// The interpreter: an arithmetic loop and a Keccak loop, each beside a native loop doing the same
// word operations (and Keccak-256) in the same run; SSTORE/SLOAD pairs over the in-memory store;
// a chain of nested calls.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "bench/cvm/harness.h"
#include "fmt/format.h"
#include "platform/crypto/keccak.h"
#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"
#include "wuzo_chain/cvm/vm/cvm.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace {

namespace vm = wuzo_chain::cvm::vm;
using wuzo_chain::cvm::common::cvmutils::Int;

// Rounds per run for the machine loops and their native twins. It is formatted into the assembled
// code and also scales the item counts, so the two sides stay comparable only while they share it.
constexpr int kIterations = 10'000;

// The library may call a benchmark function several times while it settles on an iteration count.
// The function-local static makes the setup run once per process however often this is called.
void Init() {
  static const bool done = [] {
    wuzo_chain::cvm::common::cvmutils::Init();
    wuzo_chain::cvm::abi::Init();
    vm::opcodes::Init();
    vm::instructions::Load();
    return true;
  }();
  (void)done;
}

// The order of the fields matters: store is built from settings and self comes from store, and
// members are initialised in the order they are declared.
struct Harness {
  wuzo_chain::cvm::common::ChainSettings settings;
  vm::testing::MemoryStore store{settings};
  keystore::v2::coin_address::AddressCoin self = store.NewAddress("self");

  // One run; returns the opcodes it fetched.
  uint64_t Run(const std::vector<uint8_t>& code, std::vector<uint8_t> data = {}) {
    // Each run gets a new machine over the same store, so building the machine is part of the time
    // and storage written by one run is there for the next. The gas is set high so that the
    // programs end by themselves.
    auto machine =
        bench_cvm::Machine(store, settings, self, code, 4'000'000'000'000, std::move(data));
    auto [res, err] = machine->ExecuteContract(false, 0);
    // Running out of gas or any other error ends the process, so a program that stopped early is
    // never reported as a fast one.
    if (err) std::abort();
    benchmark::DoNotOptimize(res.ResultData);
    return machine->GetPcCountAndTimeUsed().first;
  }
};

// x := x × 3 + i, i := i + 1, back while i < n.
const std::vector<uint8_t>& ArithCode() {
  // The top of the stack is on the right. From x = 0, i = 0 the rounds give x = 0, 1, 5, 18. GT
  // takes the pushed limit as its left side, so it asks n > i, and the test follows the body,
  // which makes exactly n rounds.
  static const auto code = vm::testing::Asm(fmt::format(R"(
    PUSH 0 PUSH 0                 ; [x, i]
    loop:
      DUP2 PUSH 3 MUL DUP2 ADD    ; [x, i, x*3 + i]
      SWAP2 POP                   ; [x', i]
      PUSH 1 ADD
      DUP1 PUSH {} GT PUSH @loop JUMPI
    POP PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN
  )",
                                                        kIterations));
  return code;
}

void BM_ArithLoopMachine(benchmark::State& state) {
  Init();
  Harness h;
  uint64_t ops = 0;
  for (auto _ : state) ops += h.Run(ArithCode());
  state.SetItemsProcessed(state.iterations() * kIterations);
  // ops sums the opcodes of all runs, and kIsRate divides that sum by the elapsed time.
  state.counters["opcodes/s"] =
      benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ArithLoopMachine);

void BM_ArithLoopNative(benchmark::State& state) {
  const Int three = Int::New(3), one = Int::New(1), n = Int::New(kIterations);
  for (auto _ : state) {
    Int x, i;
    do {
      // Mul and Add change their target, so the work is done on a copy, much as the bytecode
      // duplicates x before multiplying.
      Int t = x;
      t.Mul(three).Add(i);
      x = t;
      i.Add(one);
      benchmark::DoNotOptimize(x);
    } while (i.LT(n));
    benchmark::DoNotOptimize(x);
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_ArithLoopNative);

// SHA3 of 64 bytes of memory, the digest stored back over the first word.
const std::vector<uint8_t>& KeccakCode() {
  // Each digest becomes part of the next input, so the hashes form a chain and none can be
  // skipped. Bytes 32 to 63 are never written and stay zero.
  static const auto code = vm::testing::Asm(fmt::format(R"(
    PUSH 0
    loop:
      PUSH 64 PUSH 0 SHA3 PUSH 0 MSTORE
      PUSH 1 ADD DUP1 PUSH {} GT PUSH @loop JUMPI
    STOP
  )",
                                                        kIterations));
  return code;
}

void BM_KeccakLoopMachine(benchmark::State& state) {
  Init();
  Harness h;
  for (auto _ : state) h.Run(KeccakCode());
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_KeccakLoopMachine);

void BM_KeccakLoopNative(benchmark::State& state) {
  const Int one = Int::New(1), n = Int::New(kIterations);
  for (auto _ : state) {
    // Starts from 64 zero bytes, like the machine's fresh memory, and the 32-byte digest replaces
    // only the first half.
    std::array<uint8_t, 64> mem{};
    Int i;
    do {
      const auto d = platform::crypto::Keccak256(std::span<const uint8_t>(mem));
      std::memcpy(mem.data(), d.data(), d.size());
      i.Add(one);
      benchmark::DoNotOptimize(mem);
    } while (i.LT(n));
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_KeccakLoopNative);

// 10,000 SSTORE/SLOAD pairs on distinct slots of one contract, a fresh store each run.
void BM_SstoreSloadPairs(benchmark::State& state) {
  Init();
  const auto code = vm::testing::Asm(fmt::format(R"(
    PUSH 0
    loop:
      DUP1 DUP1 SSTORE DUP1 SLOAD POP
      PUSH 1 ADD DUP1 PUSH {} GT PUSH @loop JUMPI
    STOP
  )",
                                                 kIterations));
  for (auto _ : state) {
    // A reused store would already hold the slots, turning later runs into overwrites. Building
    // and freeing the store happen with the clock stopped, so neither counts as SSTORE or SLOAD
    // time.
    state.PauseTiming();
    auto h = std::make_unique<Harness>();
    state.ResumeTiming();
    h->Run(code);
    state.PauseTiming();
    h.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kIterations);
}
BENCHMARK(BM_SstoreSloadPairs);

// A contract that calls itself with its call data counted down: 100 nested frames.
void BM_CallChainDepth100(benchmark::State& state) {
  Init();
  // Call data of 100 makes the top frame call itself with 99, and so on until a frame reads 0 and
  // jumps to end: 100 calls below the top frame.
  const auto code = vm::testing::Asm(R"(
    PUSH 0 CALLDATALOAD DUP1 ISZERO PUSH @end JUMPI
    PUSH 1 SWAP1 SUB PUSH 0 MSTORE
    PUSH 0 PUSH 0 PUSH 32 PUSH 0 PUSH 0 ADDRESS GAS CALL
    STOP
    end: STOP
  )");
  Harness h;
  // The top frame gets its code directly from Run, but the nested CALLs look it up by address, so
  // it must be deployed at self too.
  h.store.Deploy(h.self, code);
  std::vector<uint8_t> depth(32);
  // CALLDATALOAD reads a big-endian word, so the count goes in the last byte.
  depth[31] = 100;
  for (auto _ : state) h.Run(code, depth);
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_CallChainDepth100);

}  // namespace

BENCHMARK_MAIN();
