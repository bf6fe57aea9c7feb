// Calls and creates made one after another from one frame: each callee starts as a fresh frame,
// with nothing of the run of the callee before it (its read-only mode, stack, memory, return
// data, caches, writes or call data), and what that callee held in memory is the run's again.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/test_machine.h"

namespace wuzo_chain::cvm::vm {
namespace {

// A call with argsLength bytes of the caller's memory from 0 as input and no value; pushes the
// success flag.
std::string CallWithInput(const std::string& target, uint64_t argsLength) {
  return fmt::format(" PUSH 0 PUSH 0 PUSH {} PUSH 0 PUSH 0 PUSH {} PUSH 1 CALL ", argsLength,
                     target);
}

struct Case {
  const char* name = "";
  // Contracts by name; "{name}" in the codes and the caller's text stands for its address.
  std::map<std::string, std::string> contracts = {};
  std::string caller = "";
  Bytes data = {};  // the caller's input
  uint64_t gas = 1'000'000;
  std::string err = "";  // the run's error text, empty for success
  Bytes result = {};     // checked on success when not empty
  std::function<void(const TestMachine::Run&)> check = {};  // more checks, may be empty
};

TEST(SuccessiveCalls, EachCalleeStartsFresh) {
  const std::string returnWord = std::string(" POP ") + "PUSH 32 PUSH 0 RETURN";
  const Case cases[] = {
      {.name = "read-only ends with the static call",
       .contracts = {{"idle", "STOP"}, {"writer", "PUSH 5 PUSH 1 SSTORE STOP"}},
       .caller =
           Call("STATICCALL", "{idle}", 0, 0) + Call("CALL", "{writer}", 0, 0) + "ADD" + kReturnTop,
       .result = Word(2)},
      {.name = "the stack starts empty",
       .contracts = {{"leaves", "PUSH 1 PUSH 2 STOP"}, {"pops", "POP STOP"}},
       .caller = Call("CALL", "{leaves}", 0, 0) + Call("CALL", "{pops}", 0, 0) + "STOP",
       .err = "stack under flow"},
      {.name = "memory starts empty",
       .contracts = {{"writes", "PUSH 7 PUSH 0 MSTORE STOP"},
                     {"reads", std::string("MSIZE PUSH 0 MLOAD ADD") + kReturnTop}},
       .caller =
           Call("CALL", "{writes}", 0, 0) + "POP" + Call("CALL", "{reads}", 0, 32) + returnWord,
       .result = Word(0)},
      {.name = "return data starts empty",
       .contracts = {{"gives", std::string("PUSH 9") + kReturnTop},
                     {"keeps", Call("CALL", "{gives}", 0, 0) + "STOP"},
                     {"asks", std::string("RETURNDATASIZE") + kReturnTop}},
       .caller = Call("CALL", "{keeps}", 0, 0) + "POP" + Call("CALL", "{asks}", 0, 32) + returnWord,
       .result = Word(0)},
      // The reader's first run reads the target's code; the target then destroys itself, and the
      // reader's second run must ask the store again, which refuses a destroyed contract.
      {.name = "code read before a self-destruction is read again",
       .contracts = {{"target", "CALLDATASIZE PUSH @die JUMPI STOP die: CALLER SELFDESTRUCT"},
                     {"reader", Call("CALL", "{target}", 0, 0) + kReturnTop}},
       .caller = Call("CALL", "{reader}", 0, 0) + "POP" + CallWithInput("{target}", 1) + "POP" +
                 Call("CALL", "{reader}", 0, 0) + "STOP",
       .err = "contract  suicided"},
      {.name = "a reverted callee's writes and logs stay out of the next one's",
       .contracts = {{"reverts", "PUSH 1 PUSH 1 SSTORE PUSH 0 PUSH 0 LOG0 PUSH 0 PUSH 0 REVERT"},
                     {"idle", "STOP"}},
       .caller =
           Call("CALL", "{reverts}", 0, 0) + Call("CALL", "{idle}", 0, 0) + "ADD" + kReturnTop,
       .result = Word(1),
       .check =
           [](const TestMachine::Run& r) {
             EXPECT_TRUE(r.result.StorageCache->Logs.empty());
             EXPECT_TRUE(r.result.StorageCache->CachedData.m.empty());
           }},
      // The init code fails when it sees input.
      {.name = "a create after a call sees no call data",
       .contracts = {{"idle", "STOP"}},
       .caller = CallWithInput("{idle}", 32) +
                 "POP CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY CALLDATASIZE PUSH 0 PUSH 0 CREATE "
                 "STOP",
       .data = Asm("CALLDATASIZE PUSH @bad JUMPI STOP bad: DATA 0xfe")},
      // Nine frames of 30 MiB one after another: together beyond the run's cap of 256 MiB, so
      // each must give its memory back when it ends.
      {.name = "memory goes back to the run",
       .contracts = {{"grows", "PUSH 1 PUSH 0x1dfffff MSTORE8 STOP"}},
       .caller = "PUSH 9 loop: " + Call("CALL", "{grows}", 0, 0) +
                 "POP PUSH 1 SWAP1 SUB DUP1 PUSH @loop JUMPI STOP",
       .gas = uint64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine m;
    std::map<std::string, std::string> nums;
    for (const auto& [name, code] : c.contracts) nums[name] = m.Num(m.store.NewAddress(name));
    auto fill = [&nums](std::string text) {
      for (const auto& [name, num] : nums) {
        const std::string key = "{" + name + "}";
        for (size_t at; (at = text.find(key)) != std::string::npos;)
          text.replace(at, key.size(), num);
      }
      return text;
    };
    for (const auto& [name, code] : c.contracts) {
      m.store.Deploy(m.store.NewAddress(name), Asm(fill(code)));
    }
    const auto r = m.Exec(Asm(fill(c.caller)), c.gas, c.data);
    EXPECT_EQ(r.err.Text(), c.err);
    if (c.err.empty()) {
      if (!c.result.empty()) {
        EXPECT_EQ(r.result.ResultData, c.result);
      }
      if (c.check) c.check(r);
    }
  }
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm
