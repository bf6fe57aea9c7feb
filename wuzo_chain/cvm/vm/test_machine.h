#pragma once

// A machine over the in-memory store, for the tests of this folder.

#include <chrono>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/cvm.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace wuzo_chain::cvm::vm {

using testing::Asm;

class TestMachine {
 public:
  common::ChainSettings settings;
  testing::MemoryStore store{settings};
  AddressCoin self = store.NewAddress("self");
  AddressCoin origin = store.NewAddress("origin");
  // Each reading is 5 µs after the one before, so a timed run reports a time.
  int64_t ticks = 0;

  struct Run {
    ExecuteResult result;
    Error err;
    std::unique_ptr<CVM> vm;
    uint64_t gasUsed = 0;
  };

  std::unique_ptr<CVM> Make(const AddressCoin& at, Bytes code, uint64_t gas, Bytes data = {},
                            Int value = Int()) {
    CVMParam p;
    p.ExternalStore = &store;
    p.Settings = &settings;
    p.Clock = [this] {
      return std::chrono::system_clock::time_point{} + std::chrono::microseconds(5 * ++ticks);
    };
    p.Context.Contract.Address = at;
    p.Context.Contract.Code = std::move(code);
    p.Context.Transaction.GasLimit = Int::FromWords({gas, 0, 0, 0});
    p.Context.Transaction.Origin = origin;
    p.Context.Transaction.TxHash = {0xAB, 0xCD};
    p.Context.Message.Caller = origin;
    p.Context.Message.Value = std::move(value);
    p.Context.Message.Data = std::move(data);
    return CVM::New(std::move(p));
  }

  Run Exec(Bytes code, uint64_t gas = 1'000'000, Bytes data = {}, bool create = false) {
    return ExecAt(self, std::move(code), gas, std::move(data), create);
  }

  Run ExecAt(const AddressCoin& at, Bytes code, uint64_t gas = 1'000'000, Bytes data = {},
             bool create = false) {
    Run r;
    r.vm = Make(at, std::move(code), gas, std::move(data));
    auto [res, err] = r.vm->ExecuteContract(create, 0);
    r.result = std::move(res);
    r.err = err;
    r.gasUsed = gas - r.result.GasLeft;
    return r;
  }

  // The machine address of a chain address as a number for PUSH.
  std::string Num(const AddressCoin& a) {
    const common::Address m = common::cvmutils::AddressCoinToAddress(settings, a);
    std::string s = "0x";
    for (uint8_t b : m.b) s += fmt::format("{:02x}", b);
    return s;
  }
};

// The 32-byte word of a number.
inline Bytes Word(uint64_t v) {
  Bytes w(32);
  for (int i = 0; i < 8; ++i) w[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return w;
}

// CALL-family code that calls target with value and copies up to retLen bytes to memory 0.
inline std::string Call(const std::string& op, const std::string& target, uint64_t value,
                        uint64_t retLen) {
  const bool withValue = op == "CALL" || op == "CALLCODE";
  return fmt::format(" PUSH {} PUSH 0 PUSH 0 PUSH 0 {} PUSH {} PUSH 1 {} ", retLen,
                     withValue ? fmt::format("PUSH {}", value) : "", target, op);
}

// Stores the top word at 0 and returns it.
inline constexpr const char* kReturnTop = " PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN ";

}  // namespace wuzo_chain::cvm::vm
