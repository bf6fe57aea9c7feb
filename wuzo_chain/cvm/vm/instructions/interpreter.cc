/*
 * Runs the bytecode of one frame. Load fills the shared table once, New ties a context to the
 * stack, memory, storage and environment its caller owns, and Run then fetches, checks, charges
 * and calls one action per opcode until a halt or an error. Actions work on the context directly:
 * they move pc, spend gasRemaining and leave result bytes in actionData, which Run passes on.
 * Memory growth is paid for through memoryGasCostAndMalloc, so gas and memory change together. The
 * context holds references, so what it was given must outlive it.
 */
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"

#include <fmt/format.h>

#include <mutex>

#include "quellnet/ntp/ntp.h"
#include "wuzo_chain/cvm/vm/instructions/errors.h"

namespace wuzo_chain::cvm::vm::instructions {

std::array<opCodeInstruction, 256> instructionTable;

// Entries that no loader fills keep enabled as false, and Run reports them as invalid op codes.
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
    // The address is big-endian while limb 0 is the lowest. For 20 bytes, byte 19 lands in the
    // lowest bits of limb 0, and byte 0 has fromLow 19 and lands in limb 2, shifted by 24.
    w[fromLow / 8] |= uint64_t{a.b[i]} << (8 * (fromLow % 8));
  }
  return Int::FromWords(w);
}

instructionsContext::instructionsContext(std::any vm, stack::Stack& stack, memory::Memory& memory,
                                         storage::Storage& storage,
                                         environment::Context& environment,
                                         const GasSetting& gasSetting, ClosureExecute closureExec,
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
  return std::make_unique<instructionsContext>(std::move(vm), stack, memory, storage, context,
                                               gasSetting != nullptr ? *gasSetting : DefaultGas(),
                                               std::move(closureExecute), settings,
                                               std::move(clock));
}

const Error& instructionsContext::ErrOutOfGasValue() { return ErrOutOfGas; }

const Error& instructionsContext::ErrContractCodeNull() {
  static const Error err = Error::New("contract code is null");
  return err;
}

void instructionsContext::Release() {
  // The size must be read before the buffer is released. The destructor gives back
  // lastReturn.size() as well, so the same bytes must not still be counted there.
  memory.Run().Give(lastReturn.size());
  memory::ReleaseBuffer(lastReturn);
  memory::ReleaseBuffer(actionData);
  logContext_.reset();
}

std::shared_ptr<const environment::Context> instructionsContext::LogContext() {
  if (logContext_ == nullptr) {
    // The copy is made at the first log of a run and shared by the later ones; Run and Release
    // reset it.
    auto copy = std::make_shared<environment::Context>(environment);
    // Borrowed call data belongs to the caller's memory, which ends before the logs do.
    if (copy->Message.Data.IsView()) copy->Message.Data.clear();
    logContext_ = std::move(copy);
  }
  return logContext_;
}

const AddressCoin& instructionsContext::ChainAddress(const Int& word) {
  const std::string& prefix = settings.AddrPreOrDefault();
  const Int::Words& w = word.words();
  // 64 + 64 + 32 bits make the 160 that matter; the upper 96 are masked off, so words differing
  // only there share an entry. The prefix is part of the key because the chain address depends on
  // the settings.
  const std::array<uint64_t, 3> low160{w[0], w[1], w[2] & 0xFFFFFFFF};
  // A word held outside the range converts by its magnitude: never kept.
  if (word.Held() || !lastAddress_.set || lastAddress_.low160 != low160 ||
      lastAddress_.prefix != prefix) {
    lastAddress_.chain =
        common::cvmutils::AddressToAddressCoin(settings, common::cvmutils::BigToAddress(word));
    lastAddress_.low160 = low160;
    lastAddress_.prefix = prefix;
    // Marking a held word's result as unset forces the next call to convert afresh, while the
    // returned reference still shows the right address.
    lastAddress_.set = !word.Held();
  }
  return lastAddress_.chain;
}

Result<MemRange> instructionsContext::memoryGasCostAndMalloc(const Int& offset, const Int& size,
                                                             uint64_t wordCost) {
  auto g = memory.WillIncrease(offset, size);
  if (!g) return platform::error::Fail(g.error());
  // The cap is tested before any gas is taken, so a refused growth changes neither the gas nor
  // memory.
  if (!memory.MayGrow(*g)) return platform::error::Fail(ErrOutOfGas);
  uint64_t cost, copyCost;
  // Rounds up without adding to size, which could wrap: 64 bytes give 2 words and 65 give 3.
  const uint64_t words = g->size / 32 + (g->size % 32 != 0 ? 1 : 0);
  // All sums are finished and checked before gasRemaining changes. At 2 per byte and 3 per word, a
  // 40-byte copy that grows memory by 64 costs 128 + 6 = 134.
  if (__builtin_mul_overflow(g->growth, gasSetting.DynamicCost.MemoryByteCost, &cost) ||
      __builtin_mul_overflow(words, wordCost, &copyCost) ||
      __builtin_add_overflow(cost, copyCost, &cost) || gasRemaining < cost) {
    return platform::error::Fail(ErrOutOfGas);
  }
  gasRemaining -= cost;
  memory.Malloc(g->offset, g->size);
  return MemRange{g->offset, g->size};
}

namespace {

// The helpers below are kept out of the loop's frame: the loop runs once per nested frame, so
// its own stack use bounds how deep a run can nest on one native stack.
[[gnu::noinline]] void Refuse(RunResult& out, Error err, uint64_t gas) {
  out.err = std::move(err);
  out.gasLeft = gas;
}

[[gnu::noinline]] Error InvalidOpCode(OpCode op) {
  return Error::New(fmt::format("invalid op code: 0x{:X}", op));
}

// The halting opcode and the byte behind it end the head; a halt on the last byte leaves the
// whole code as head and no body.
[[gnu::noinline]] void Split(RunResult& out, const environment::SharedCode& code, uint64_t pc) {
  // The caller has already stepped pc past the halting opcode, so one more takes in the byte
  // behind it. A halt at 4 arrives as 5 and the head is bytes 0 to 5. The min covers a halt on the
  // last byte, where pc + 1 would pass the end.
  const size_t headEnd = std::min<size_t>(pc + 1, code.size());
  out.head.assign(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(headEnd));
  out.body.assign(code.begin() + static_cast<std::ptrdiff_t>(headEnd), code.end());
}

[[gnu::noinline]] int64_t Since(const Clock& clock, std::chrono::system_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock() - start).count();
}

[[gnu::noinline]] std::chrono::system_clock::time_point Now(const Clock& clock) { return clock(); }

}  // namespace

RunResult instructionsContext::ExecuteContract(bool isCreate) {
  RunResult out;
  Run(isCreate, out);
  return out;
}

// Resets only the counters and the log context. Gas, the read-only flag, the exit opcode, the
// stack and memory stay as the caller left them, so a reused context needs Release and Restart
// first.
void instructionsContext::Run(bool isCreate, RunResult& out) {
  pc = 0;
  pcCount = 0;
  timeUsed = 0;
  logContext_.reset();
  const environment::SharedCode& code = environment.Contract.Code;
  if (code.empty()) return Refuse(out, ErrContractCodeNull(), gasRemaining);
  const auto start = Now(clock);
  const size_t codeLen = code.size();
  const uint8_t* const bytes = code.data();
  bool previousGaveData = false;  // the action just before left its bytes in actionData
  for (;;) {
    // Tested on every turn because a plain step or a PUSH operand can carry pc past the end.
    if (pc >= codeLen) {
      out.err = ErrRunPastEndOfCode;
      break;
    }
    ++pcCount;
    const OpCode op = bytes[pc];
    const opCodeInstruction& in = instructionTable[op];
    // This and the write check return before the opcode is charged, with no data and with timeUsed
    // still 0.
    if (!in.enabled) return Refuse(out, InvalidOpCode(op), gasRemaining);
    if (in.isWriter && readOnly) return Refuse(out, ErrWriteProtection, gasRemaining);
    const int64_t depth = stack.Len();
    if (depth < in.requireStackDepth) {
      out.err = ErrStackUnderFlow;
      break;
    }
    // For a maximum of 1024 and a growth of 1, depth 1023 passes and 1024 fails.
    if (stack.Max() - in.willIncreaseStack < depth) {
      out.err = ErrStackOverFlow;
      break;
    }
    const uint64_t cost = gasSetting.ActionConstCost[op];
    if (gasRemaining < cost) {
      out.err = ErrOutOfGas;
      break;
    }
    // Charged before the action runs, so the action sees and spends only what remains.
    gasRemaining -= cost;
    Error err = in.action(*this, op);
    previousGaveData = in.returns || in.finished;
    // Done before the error test, so a failed action flagged returns also replaces the last return
    // data, with whatever it left in actionData.
    if (in.returns) SetLastReturn(actionData);
    if (err) {
      out.err = std::move(err);
      break;
    }
    // Must come before Split, which counts on pc being past the halting opcode.
    if (!in.jumps) ++pc;
    if (in.finished) {
      // Reached only without an error, so a halting action that fails does not set the exit
      // opcode.
      exitOpCode = op;
      if (isCreate) Split(out, code, pc);
      break;
    }
  }
  // When a check ends the loop before the next action, the flag still speaks for the action before
  // it, so that action's bytes are handed out.
  if (previousGaveData) out.data = std::move(actionData);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  actionData.clear();
  timeUsed = Since(clock, start);
  out.gasLeft = gasRemaining;
}

}  // namespace wuzo_chain::cvm::vm::instructions
