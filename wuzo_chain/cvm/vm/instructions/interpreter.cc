#include "wuzo_chain/cvm/vm/instructions/interpreter.h"

#include <fmt/format.h>

#include <mutex>

#include "quellnet/ntp/ntp.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"

namespace wuzo_chain::cvm::vm::instructions {

std::array<opCodeInstruction, 256> instructionTable;

void Load() {
  static std::once_flag once;
  std::call_once(once, [] {
    loadArithmetic(instructionTable);
    loadComparison(instructionTable);
    loadBitOperations(instructionTable);
    loadEnvironment(instructionTable);
    loadStack(instructionTable);
    loadMemoryFlowLogStorage(instructionTable);
    loadClosure(instructionTable);
  });
}

Int AddressWord(const common::Address& a) {
  Int::Words w{};
  for (size_t i = 0; i < a.b.size(); ++i) {
    const size_t fromLow = a.b.size() - 1 - i;
    w[fromLow / 8] |= uint64_t{a.b[i]} << (8 * (fromLow % 8));
  }
  return Int::FromWords(w);
}

instructionsContext::instructionsContext(std::any vm, stack::Stack& stack, memory::Memory& memory,
                                         storage::Storage& storage,
                                         environment::Context& environment, GasSetting gasSetting,
                                         ClosureExecute closureExec,
                                         common::ChainSettings& settings, Clock clock)
    : stack(stack),
      memory(memory),
      storage(storage),
      environment(environment),
      vm(std::move(vm)),
      gasSetting(gasSetting),
      gasRemaining(Low64(environment.Transaction.GasLimit)),
      closureExec(std::move(closureExec)),
      settings(settings),
      clock(clock ? std::move(clock) : Clock(&quellnet::ntp::GetNtpTime)) {}

std::unique_ptr<instructionsContext> New(std::any vm, stack::Stack& stack, memory::Memory& memory,
                                         storage::Storage& storage, environment::Context& context,
                                         const GasSetting* gasSetting,
                                         ClosureExecute closureExecute,
                                         common::ChainSettings& settings, Clock clock) {
  return std::make_unique<instructionsContext>(
      std::move(vm), stack, memory, storage, context,
      gasSetting != nullptr ? *gasSetting : DefaultGasSetting(), std::move(closureExecute),
      settings, std::move(clock));
}

const Error& instructionsContext::ErrOutOfGasValue() { return ErrOutOfGas; }

std::shared_ptr<const environment::Context> instructionsContext::LogContext() {
  if (logContext_ == nullptr)
    logContext_ = std::make_shared<const environment::Context>(environment);
  return logContext_;
}

Result<MemRange> instructionsContext::memoryGasCostAndMalloc(const Int& offset, const Int& size) {
  auto g = memory.WillIncrease(offset, size);
  if (!g) return platform::error::Fail(g.error());
  uint64_t cost;
  if (__builtin_mul_overflow(g->growth, gasSetting.DynamicCost.MemoryByteCost, &cost) ||
      gasRemaining < cost) {
    return platform::error::Fail(ErrOutOfGas);
  }
  gasRemaining -= cost;
  memory.Malloc(g->offset, g->size);
  return MemRange{g->offset, g->size};
}

RunResult instructionsContext::ExecuteContract(bool isCreate) {
  pc = 0;
  pcCount = 0;
  timeUsed = 0;
  logContext_.reset();
  RunResult out;
  const Bytes& code = environment.Contract.Code;
  if (code.empty()) {
    out.err = Error::New("contract code is null");
    out.gasLeft = gasRemaining;
    return out;
  }
  const auto start = clock();
  const size_t codeLen = code.size();
  const uint8_t* const bytes = code.data();
  Bytes previous;  // what the action run just before returned
  for (;;) {
    if (pc >= codeLen) {
      out.data = std::move(previous);
      out.err = ErrRunPastEndOfCode;
      break;
    }
    ++pcCount;
    const OpCode op = bytes[pc];
    const opCodeInstruction& in = instructionTable[op];
    if (!in.enabled) {
      out.err = Error::New(fmt::format("invalid op code: 0x{:X}", op));
      out.gasLeft = gasRemaining;
      return out;
    }
    if (in.isWriter && readOnly) {
      out.err = ErrWriteProtection;
      out.gasLeft = gasRemaining;
      return out;
    }
    const int64_t depth = stack.Len();
    if (depth < in.requireStackDepth) {
      out.data = std::move(previous);
      out.err = ErrStackUnderFlow;
      break;
    }
    if (stack.Max() - in.willIncreaseStack < depth) {
      out.data = std::move(previous);
      out.err = ErrStackOverFlow;
      break;
    }
    const uint64_t cost = gasSetting.ActionConstCost[op];
    if (gasRemaining < cost) {
      out.data = std::move(previous);
      out.err = ErrOutOfGas;
      break;
    }
    gasRemaining -= cost;
    ActionResult r = in.action(*this, op);
    if (in.returns) lastReturn = r.data;
    if (r.err) {
      out.data = std::move(r.data);
      out.err = std::move(r.err);
      break;
    }
    if (!in.jumps) ++pc;
    if (in.finished) {
      exitOpCode = op;
      out.data = std::move(r.data);
      if (isCreate) {
        // The halting opcode and the byte behind it end the head; a halt on the last byte
        // leaves the whole code as head and no body.
        const size_t headEnd = std::min<size_t>(pc + 1, codeLen);
        out.head.assign(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(headEnd));
        out.body.assign(code.begin() + static_cast<std::ptrdiff_t>(headEnd), code.end());
      }
      break;
    }
    previous = std::move(r.data);
  }
  timeUsed = std::chrono::duration_cast<std::chrono::microseconds>(clock() - start).count();
  out.gasLeft = gasRemaining;
  return out;
}

}  // namespace wuzo_chain::cvm::vm::instructions
