#pragma once

// The interpreter: one table lookup per opcode, the depth, write and constant-gas checks from
// the entry, then the entry's action.

#include <any>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/chain_settings.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/common/types.h"
#include "wuzo_chain/cvm/vm/environment/context.h"
#include "wuzo_chain/cvm/vm/instructions/gas.h"
#include "wuzo_chain/cvm/vm/memory/memory.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/stack/stack.h"
#include "wuzo_chain/cvm/vm/storage/storage.h"

namespace wuzo_chain::cvm::vm::instructions {

using common::cvmutils::Int;
using keystore::v2::coin_address::AddressCoin;
using opcodes::OpCode;
using platform::error::Error;
using platform::error::Result;

using Bytes = std::vector<uint8_t>;
// The clock a run is timed by; the network clock unless a test hands in its own.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The request for a child frame.
struct ClosureParam {
  std::any VM;  // the requesting machine
  opcodes::OpCode OpCode = 0;
  uint64_t* GasRemaining = nullptr;  // the parent's gas, written back by the child's result
  AddressCoin ContractAddress;
  std::optional<Int> ContractHash;  // absent for creations
  environment::SharedCode ContractCode;
  environment::CallData CallData;  // a view of the caller's memory
  std::optional<Int> CallValue;    // absent for DELEGATECALL and STATICCALL
  std::optional<Int> CreateSalt;   // absent for calls
};

// A child's request with what the parent needs after the child ended. A frame starts one child
// at a time and keeps its request for the next one, which reuses the address buffer.
struct ChildRequest {
  ClosureParam param;
  Int retOffset, retLength;
  AddressCoin created;
};

// A child's outcome. A failed child gives an error and no data; a REVERT gives its data (maybe
// empty) and its decoded reason as the error.
struct ClosureResult {
  std::optional<Bytes> data;
  Error err;
};

using ClosureExecute = std::function<ClosureResult(const ClosureParam&)>;

class instructionsContext;
// The opcode is handed in so that the PUSH, DUP, SWAP and LOG families share one action each.
// The actions flagged returns or finished leave their bytes in the context's actionData (empty
// when they give none); the others give no bytes and leave it alone.
using opCodeAction = Error (*)(instructionsContext& ctx, OpCode op);

struct opCodeInstruction {
  opCodeAction action = nullptr;
  int64_t requireStackDepth = 0;
  int64_t willIncreaseStack = 0;
  bool enabled = false;
  bool jumps = false;
  bool isWriter = false;
  bool returns = false;
  bool finished = false;
};

// Filled by Load, read-only afterwards.
extern std::array<opCodeInstruction, 256> instructionTable;

// Fills the table; the host's start-up calls it once, before any run. Calling again does nothing.
void Load();

// What one run gives back. head and body are set only by a create run that halted normally.
struct RunResult {
  Bytes data;
  uint64_t gasLeft = 0;
  Bytes head;
  Bytes body;
  Error err;
};

class IInstructions {
 public:
  virtual ~IInstructions() = default;
  virtual RunResult ExecuteContract(bool isCreate) = 0;
  virtual OpCode ExitOpCode() const = 0;
  virtual uint64_t GetGasLeft() const = 0;
  // The opcodes fetched and the microseconds of the last run.
  virtual std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const = 0;
  virtual bool IsReadOnly() const = 0;
  virtual void SetGasLimit(uint64_t gasLimit) = 0;
  virtual void SetReadOnly() = 0;
};

// A memory range that the charge has paid for and memory now holds.
struct MemRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

class instructionsContext final : public IInstructions {
 public:
  instructionsContext(std::any vm, stack::Stack& stack, memory::Memory& memory,
                      storage::Storage& storage, environment::Context& environment,
                      const GasSetting& gasSetting, ClosureExecute closureExec,
                      common::ChainSettings& settings, Clock clock);

  RunResult ExecuteContract(bool isCreate) override;
  // The same run, into a result the caller holds.
  void Run(bool isCreate, RunResult& out);
  OpCode ExitOpCode() const override { return exitOpCode; }
  uint64_t GetGasLeft() const override { return gasRemaining; }
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const override {
    return {pcCount, timeUsed};
  }
  bool IsReadOnly() const override { return readOnly; }
  void SetGasLimit(uint64_t gasLimit) override { gasRemaining = gasLimit; }
  void SetReadOnly() override { readOnly = true; }

  ~instructionsContext() override { memory.Run().Give(lastReturn.size()); }

  // For a frame used again: gives the return data kept back to the run and drops the bytes and
  // the log context of the last run.
  void Release();
  // Then starts the context as a fresh one with gas to spend.
  void Restart(uint64_t gas) {
    pc = 0;
    pcCount = 0;
    timeUsed = 0;
    readOnly = false;
    exitOpCode = 0;
    gasRemaining = gas;
  }

  // Charges memory growth for [offset, offset + size) and grows memory to hold it. A growth
  // beyond the frame's or the run's cap fails as out of gas before anything is allocated.
  Result<MemRange> memoryGasCostAndMalloc(const Int& offset, const Int& size) {
    return memoryGasCostAndMalloc(offset, size, 0);
  }
  // The same, with wordCost for every 32-byte word of the range (rounded up) on top, charged
  // with the growth: the cost of copying into the range.
  Result<MemRange> memoryGasCostAndMalloc(const Int& offset, const Int& size, uint64_t wordCost);
  // The charge of a copy into memory: the growth and CopyWordCost per word copied.
  Result<MemRange> copyGasCostAndMalloc(const Int& offset, const Int& size) {
    return memoryGasCostAndMalloc(offset, size, gasSetting.DynamicCost.CopyWordCost);
  }
  // Replaces the last return data, which counts towards the run's memory.
  void SetLastReturn(const Bytes& data) {
    memory.Run().Resized(lastReturn.size(), data.size());
    lastReturn = data;
  }
  // Takes n from the gas left, or fails with "out of gas" leaving it unchanged.
  Error UseGas(uint64_t n) {
    if (gasRemaining < n) return ErrOutOfGasValue();
    gasRemaining -= n;
    return {};
  }
  // The context as it stands, shared by the logs of this run.
  std::shared_ptr<const environment::Context> LogContext();
  // The chain address of a machine-address word (its low 160 bits). Its check takes two SHA-256
  // digests and a frame mostly names the same contract again, so the last one is kept.
  const AddressCoin& ChainAddress(const Int& word);

  stack::Stack& stack;
  memory::Memory& memory;
  storage::Storage& storage;
  environment::Context& environment;
  std::any vm;
  uint64_t pc = 0;
  uint64_t pcCount = 0;
  int64_t timeUsed = 0;
  bool readOnly = false;
  const GasSetting& gasSetting;
  Bytes lastReturn;
  Bytes actionData;  // the bytes of the last action flagged returns or finished
  uint64_t gasRemaining = 0;
  ClosureExecute closureExec;
  OpCode exitOpCode = 0;
  common::ChainSettings& settings;
  Clock clock;
  ChildRequest request;  // of the frame's last call or create, without the child's code

 private:
  static const Error& ErrOutOfGasValue();
  static const Error& ErrContractCodeNull();
  std::shared_ptr<const environment::Context> logContext_;
  struct {
    bool set = false;
    std::array<uint64_t, 3> low160{};
    std::string prefix;
    AddressCoin chain;
  } lastAddress_;
};

// A fresh context; a null gasSetting means the default one, and a given one must outlive the
// context. The gas starts as the context's
// transaction gas limit.
std::unique_ptr<instructionsContext> New(std::any vm, stack::Stack& stack, memory::Memory& memory,
                                         storage::Storage& storage, environment::Context& context,
                                         const GasSetting* gasSetting,
                                         ClosureExecute closureExecute,
                                         common::ChainSettings& settings, Clock clock = {});

// The loaders of the instruction families, run by Load.
void loadArithmetic(std::array<opCodeInstruction, 256>& table);
void loadBitOperations(std::array<opCodeInstruction, 256>& table);
void loadComparison(std::array<opCodeInstruction, 256>& table);
void loadEnvironment(std::array<opCodeInstruction, 256>& table);
void loadStack(std::array<opCodeInstruction, 256>& table);
void loadMemoryFlowLogStorage(std::array<opCodeInstruction, 256>& table);
void loadClosure(std::array<opCodeInstruction, 256>& table);

// The low 64 bits of a word.
inline uint64_t Low64(const Int& x) { return x.Held() ? x.Reduced()[0] : x.words()[0]; }
// Whether a word fits 64 bits.
inline bool Fits64(const Int& x) {
  const Int::Words w = x.Reduced();
  return (w[1] | w[2] | w[3]) == 0;
}
// The word of a machine address: its 20 bytes as the low 160 bits.
Int AddressWord(const common::Address& a);

}  // namespace wuzo_chain::cvm::vm::instructions
