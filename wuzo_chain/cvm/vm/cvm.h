#pragma once

// The machine object: one frame of contract code with its own stack, memory, machine-side
// storage and interpreter. Calls and creates run child frames to their end inside the
// instruction that starts them, on the caller's thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/chain_settings.h"
#include "wuzo_chain/cvm/vm/environment/context.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"
#include "wuzo_chain/cvm/vm/memory/memory.h"
#include "wuzo_chain/cvm/vm/stack/stack.h"
#include "wuzo_chain/cvm/vm/storage/storage.h"

namespace wuzo_chain::cvm::vm {

using common::cvmutils::Int;
using instructions::Bytes;
using instructions::ClosureParam;
using instructions::ClosureResult;
using keystore::v2::coin_address::AddressCoin;
using opcodes::OpCode;
using platform::error::Error;

// The value of a frame exceeds its caller's balance.
extern const Error ErrInsufficientBalance;

// Frames below the top-level one that may still start children: a call or create in a frame
// this deep fails, so a run's native stack stays bounded.
inline constexpr int kMaxCallDepth = 1024;

struct ExecuteResult {
  Bytes ResultData;
  uint64_t GasLeft = 0;
  // The frame's live caches, not a copy.
  std::shared_ptr<storage::ResultCache> StorageCache;
  OpCode ExitOpCode = 0;  // 0 after an error or when no code ran
  Bytes ByteCodeHead;
  Bytes ByteCodeBody;
};

using CVMResultCallback = std::function<void(const ExecuteResult&, const Error&)>;

// Asked before every call a frame makes, with the callee's code address and the call data; an
// error fails the call, and with it every frame above and the whole run.
using CallGuard = std::function<Error(const AddressCoin& to, std::span<const uint8_t> data)>;

struct CVMParam {
  int64_t MaxStackDepth = 1024;  // 0 or less: no limit
  storage::IExternalStorage* ExternalStore = nullptr;
  CVMResultCallback ResultCallback;  // may be empty
  environment::Context Context;
  // The node's settings, for the address prefix; outlives the machine.
  common::ChainSettings* Settings = nullptr;
  // Times the runs; empty means the network clock.
  instructions::Clock Clock;
  // What the frames of the run hold in memory; empty for a top-level frame, which starts a run.
  std::shared_ptr<memory::RunMemory> RunMemory;
  // Shared by every frame of the run; none lets every call through.
  std::shared_ptr<const CallGuard> Guard;
};

class CVM {
 public:
  static std::unique_ptr<CVM> New(CVMParam param);
  CVM(const CVM&) = delete;
  CVM& operator=(const CVM&) = delete;

  // opCode is the instruction that started the frame, 0 for a top-level run. A run that cannot
  // allocate what it needs ends with "out of memory" and leaves the process running.
  std::pair<ExecuteResult, Error> ExecuteContract(bool isCreate, OpCode opCode);
  std::pair<uint64_t, int64_t> GetPcCountAndTimeUsed() const {
    return instructions_.GetPcCountAndTimeUsed();
  }

  instructions::IInstructions& Instructions() { return instructions_; }
  environment::Context& Context() { return context_; }
  storage::Storage& Storage() { return storage_; }
  // Frames above this one; 0 for the top-level frame.
  int Depth() const { return depth_; }

  // The ClosureExecute of every frame's interpreter.
  static ClosureResult closure(const ClosureParam& param);

 private:
  explicit CVM(CVMParam&& param);

  // The run into a result the caller holds. Start and Finish stay out of Run's frame: Run is on
  // the native stack once per nested frame, which bounds how deep a run can nest.
  void Run(bool isCreate, OpCode opCode, ExecuteResult& result, Error& err);
  // The value transfer; false when the run ends here (no code, or the transfer failed).
  [[gnu::noinline]] bool Start(OpCode opCode, ExecuteResult& result, Error& err);
  [[gnu::noinline]] void Finish(instructions::RunResult& run, ExecuteResult& result, Error& err);

  // The child frame, made on the first call or create and used again for the next ones.
  CVM& getClosureDefaultCVM(const ClosureParam& param);
  [[gnu::noinline]] CVM& callChild(const ClosureParam& param);
  [[gnu::noinline]] CVM& createChild(const ClosureParam& param);
  ClosureResult commonCall(const ClosureParam& param);
  ClosureResult commonCreate(const ClosureParam& param);
  // Runs the child and applies the result rule (a reverted child's writes are undone), then parks
  // the child, all before the parent goes on.
  ClosureResult runChild(CVM& child, bool isCreate, const ClosureParam& param);
  [[gnu::noinline]] ClosureResult childResult(ExecuteResult& result, const Error& err, int snapshot,
                                              const ClosureParam& param);
  void subResult(const ExecuteResult& result, const Error& err);
  // Ends a child frame's use as its destruction would: what it held in memory goes back to the
  // run, and what it read, wrote or ran is dropped. The frame then starts as a fresh one.
  [[gnu::noinline]] void park();

  stack::Stack stack_;
  memory::Memory memory_;
  storage::Storage storage_;
  environment::Context context_;
  instructions::instructionsContext instructions_;
  CVMResultCallback resultNotify_;
  // What the frame's run gives, kept in the frame, which lives on the heap.
  instructions::RunResult run_;
  std::pair<ExecuteResult, Error> outcome_;  // of a child frame, for its parent
  common::ChainSettings& settings_;
  instructions::Clock clock_;
  std::shared_ptr<const CallGuard> guard_;
  int depth_ = 0;
  // The child frame between two uses. Frames of a run nest, so one spare per frame is a free
  // list for the whole run: a loop of calls builds no frame after its first. The top-level
  // frame drops the chain when the run ends.
  std::unique_ptr<CVM> spare_;
  bool inUse_ = false;  // started and not yet parked
};

}  // namespace wuzo_chain::cvm::vm
