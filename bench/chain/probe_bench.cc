// The token detection that follows each contract creation: the seven calls of CheckErc20,
// CheckErc721 and CheckErc1155 on the creating block's runner, which nobody pays for. The peer
// of an honest token, which answers at once, is a contract whose every view loops until the
// call's gas runs out.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/token.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/params/params.h"
#include "wuzo_chain/cvm/vm/precompiledContracts/precompiled.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"

namespace {

using namespace wuzo_chain;
using cvm::Int;
using cvm::vm::testing::Asm;

// Name "Tok", symbol "TK", 18 decimals, a supply of 1,000,000 and a balance of 5 for anyone.
const std::string kToken =
    "PUSH 0 CALLDATALOAD PUSH 0xe0 SHR "
    "DUP1 PUSH4 0x06fdde03 EQ PUSH @name JUMPI "
    "DUP1 PUSH4 0x95d89b41 EQ PUSH @sym JUMPI "
    "DUP1 PUSH4 0x313ce567 EQ PUSH @dec JUMPI "
    "DUP1 PUSH4 0x18160ddd EQ PUSH @sup JUMPI "
    "DUP1 PUSH4 0x70a08231 EQ PUSH @bal JUMPI "
    "PUSH 0 PUSH 0 REVERT "
    "name: PUSH 0x20 PUSH 0 MSTORE PUSH 3 PUSH 0x20 MSTORE "
    "PUSH32 0x546f6b0000000000000000000000000000000000000000000000000000000000 "
    "PUSH 0x40 MSTORE PUSH 96 PUSH 0 RETURN "
    "sym: PUSH 0x20 PUSH 0 MSTORE PUSH 2 PUSH 0x20 MSTORE "
    "PUSH32 0x544b000000000000000000000000000000000000000000000000000000000000 "
    "PUSH 0x40 MSTORE PUSH 96 PUSH 0 RETURN "
    "dec: PUSH 18 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN "
    "sup: PUSH 1000000 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN "
    "bal: PUSH 5 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN ";
const std::string kLoop = "loop: PUSH @loop JUMP";

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Init code that leaves the runtime code behind it.
std::vector<uint8_t> Creation(const std::vector<uint8_t>& runtime) {
  const std::string n = std::to_string(runtime.size());
  return Asm("PUSH " + n + " PUSH @rt PUSH 0 CODECOPY PUSH " + n + " PUSH 0 RETURN #rt DATA 0x" +
             Hex(runtime));
}

// The machine's tables, made once as the program's start-up makes them.
void StartMachine() {
  static const bool started = [] {
    cvm::common::cvmutils::Init();
    cvm::abi::Init();
    cvm::vm::opcodes::Init();
    cvm::vm::params::Init();
    cvm::vm::precompiledContracts::Init();
    cvm::vm::instructions::Load();
    return true;
  }();
  (void)started;
}

void BM_CreationProbes(benchmark::State& state, const std::string& code) {
  StartMachine();
  mining::testing::ProducerNode n;
  cvm::common::ChainSettings settings{"IM"};
  cvm::CvmNode node(cvm::storage::Env{&n.node->LevelDB(), &n.node->LevelTempDB(), &settings});
  namespace cu = cvm::common::cvmutils;
  const auto creator = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0x01));
  const auto contract = cu::AddressToAddressCoin(settings, std::vector<uint8_t>(20, 0x70));
  cvm::Block b;
  b.Number = Int::FromWords({12, 0, 0, 0});
  b.Hash = Int::FromWords({0x12, 0, 0, 0});
  auto r = cvm::VmRun::NewVmRun(node, creator, contract, {0x77}, b);
  r->SetStorage();
  if (cvm::RunOutput out = cvm::Run(Creation(Asm(code)), 1'000'000, 1, 0, true, *r); out.err) {
    state.SkipWithError(out.err.Text().c_str());
    return;
  }
  bool token = false;
  for (auto _ : state) {
    token = cvm::precompiled::CheckErc20(*r, settings, creator, contract).second;
    bool nft = cvm::precompiled::CheckErc721(*r, creator, contract).second;
    bool multi = cvm::precompiled::CheckErc1155(*r, creator, contract).second;
    benchmark::DoNotOptimize(token);
    benchmark::DoNotOptimize(nft);
    benchmark::DoNotOptimize(multi);
  }
  state.counters["token"] = token ? 1 : 0;
}

BENCHMARK_CAPTURE(BM_CreationProbes, honest_token, kToken)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CreationProbes, looping_views, kLoop)->Unit(benchmark::kMillisecond);

}  // namespace
