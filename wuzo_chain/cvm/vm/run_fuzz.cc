// Random code with a small gas limit over the in-memory store: no input may crash the machine or
// read outside its code, stack or memory. The first byte chooses a create or a call run, the
// rest is the code; the code is also installed at the running address, so that calls to itself
// nest.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"
#include "wuzo_chain/cvm/vm/cvm.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace vm = wuzo_chain::cvm::vm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    wuzo_chain::cvm::common::cvmutils::Init();
    wuzo_chain::cvm::abi::Init();
    vm::opcodes::Init();
    vm::instructions::Load();
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  wuzo_chain::cvm::common::ChainSettings settings;
  vm::testing::MemoryStore store(settings);
  const auto self = store.NewAddress("self");
  const auto other = store.NewAddress("other");
  const std::vector<uint8_t> code(data + 1, data + size);
  store.Deploy(self, code);
  store.Deploy(other, {0x60, 0x01, 0x60, 0x00, 0x55, 0x00});  // PUSH1 1 PUSH1 0 SSTORE STOP
  store.AddBalance(self, wuzo_chain::cvm::common::cvmutils::Int::New(1000));
  store.blockVersion = data[0] & 1 ? 2211 : 0;

  vm::CVMParam p;
  p.ExternalStore = &store;
  p.Settings = &settings;
  p.Clock = [] { return std::chrono::system_clock::time_point{}; };
  p.Context.Contract.Address = self;
  p.Context.Contract.Code = code;
  p.Context.Transaction.GasLimit = wuzo_chain::cvm::common::cvmutils::Int::New(20'000);
  p.Context.Message.Caller = other;
  p.Context.Message.Data = std::vector<uint8_t>(data, data + std::min<size_t>(size, 40));
  auto machine = vm::CVM::New(std::move(p));
  (void)machine->ExecuteContract((data[0] & 2) != 0, 0);
  return 0;
}
