#pragma once

// A machine over the in-memory store for the benchmarks: one top-level frame at an address,
// with a clock that costs nothing.

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "wuzo_chain/cvm/vm/cvm.h"
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace bench_cvm {

inline std::unique_ptr<wuzo_chain::cvm::vm::CVM> Machine(
    wuzo_chain::cvm::vm::testing::MemoryStore& store,
    wuzo_chain::cvm::common::ChainSettings& settings,
    const keystore::v2::coin_address::AddressCoin& at, const std::vector<uint8_t>& code,
    uint64_t gas, std::vector<uint8_t> data) {
  wuzo_chain::cvm::vm::CVMParam p;
  p.ExternalStore = &store;
  p.Settings = &settings;
  p.Clock = [] { return std::chrono::system_clock::time_point{}; };
  p.Context.Contract.Address = at;
  p.Context.Contract.Code = code;
  p.Context.Transaction.GasLimit =
      wuzo_chain::cvm::common::cvmutils::Int::FromWords({gas, 0, 0, 0});
  p.Context.Message.Data = std::move(data);
  return wuzo_chain::cvm::vm::CVM::New(std::move(p));
}

}  // namespace bench_cvm
