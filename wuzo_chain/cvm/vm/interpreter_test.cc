/*
 * Runs small assembled programs through a TestMachine and checks their error text, gas, exit
 * opcode and returned bytes. Asm turns program text into bytecode, Exec runs it, and kReturnTop is
 * appended where a test wants the top stack word back as 32 bytes. Tests that need a read-only
 * run, their own settings or the interpreter without its machine object build the CVM themselves.
 * Expected gas is mostly written as a sum of the single charges, so a changed price can be traced
 * to its opcode.
 */
#include <gtest/gtest.h>

#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/test_machine.h"

namespace wuzo_chain::cvm::vm {
namespace {

namespace in = instructions;

TEST(Opcodes, NamesAndTable) {
  EXPECT_EQ(opcodes::opCodeToString.size(), 141u);
  EXPECT_EQ(opcodes::String(0x5B), "JUMPDEST");
  EXPECT_EQ(opcodes::String(0xFA), "STATICCALL");
  // 0x0C lies just past SIGNEXTEND in a gap of the numbering; a byte without a mnemonic gives an
  // empty string, not a failure.
  EXPECT_EQ(opcodes::String(0x0C), "");
  int enabled = 0;
  for (const auto& e : in::instructionTable) enabled += e.enabled ? 1 : 0;
  EXPECT_EQ(enabled, 140);  // every name but INVALID
  EXPECT_FALSE(in::instructionTable[opcodes::INVALID].enabled);
}

// Gas used, exit opcode and error of small programs, each from a fresh machine with 1,000,000 gas.
TEST(Interpreter, GasAndOutcomeTable) {
  struct Case {
    const char* name;
    // Jump targets are byte positions. In PUSH 4 JUMP PUSH 0x5B the opcodes stand at 0, 2 and 3,
    // so position 4 holds 0x5B as push data, which is no valid target although the byte equals
    // JUMPDEST.
    const char* code;
    uint64_t gasUsed;
    OpCode exit;
    const char* err;  // "" for none
  };
  // Each PUSH and STOP costs 3, and memory costs 2 per byte of growth: MLOAD at 100 ends at 132,
  // hence 264. Growth reaches the offset even for size 0, so CALLDATACOPY at 64 pays 128. The
  // copies also pay 3 per started 32-byte word, 33 bytes making two. EXP pays 10 plus 50 per
  // exponent byte, and 256 has two. LOG2 pays three times 375, plus 8 per byte logged.
  const Case cases[] = {
      {"STOP alone", "STOP", 3, 0x00, ""},
      {"MSTORE of a word on empty memory", "PUSH 1 PUSH 0 MSTORE STOP", 3 + 3 + 67 + 3, 0, ""},
      {"MLOAD at 100 grows to 132", "PUSH 100 MLOAD STOP", 3 + 3 + 264 + 3, 0, ""},
      {"EXP of 2^256", "PUSH 256 PUSH 2 EXP STOP", 3 + 3 + 110 + 3, 0, ""},
      {"EXP with exponent 0", "PUSH 0 PUSH 2 EXP STOP", 3 + 3 + 10 + 3, 0, ""},
      {"LOG2 of 10 bytes", "PUSH 2 PUSH 1 PUSH 10 PUSH 0 LOG2 STOP", 12 + 1125 + 80 + 20 + 3, 0,
       ""},
      {"CALLDATACOPY of size 0 at 64", "PUSH 0 PUSH 0 PUSH 64 CALLDATACOPY STOP", 9 + 3 + 128 + 3,
       0, ""},
      {"CALLDATACOPY of 33 bytes: two words", "PUSH 33 PUSH 0 PUSH 0 CALLDATACOPY STOP",
       9 + 3 + 66 + 2 * 3 + 3, 0, ""},
      {"CREATE of 33 bytes pays two words, copied and hashed", "PUSH 33 PUSH 0 PUSH 0 CREATE STOP",
       9 + 32000 + 66 + 2 * (3 + 6) + 3 + 3, 0, ""},
      {"CODECOPY of one byte pays a word", "PUSH 1 PUSH 0 PUSH 0 CODECOPY STOP", 9 + 3 + 2 + 3 + 3,
       0, ""},
      {"SHA3 of nothing", "PUSH 0 PUSH 0 SHA3 STOP", 3 + 3 + 30 + 3, 0, ""},
      {"SHA3 of 32 bytes", "PUSH 32 PUSH 0 SHA3 STOP", 3 + 3 + 30 + 192 + 64 + 3, 0, ""},
      {"SSTORE and SLOAD", "PUSH 9 PUSH 0 SSTORE PUSH 0 SLOAD STOP", 6 + 5000 + 3 + 800 + 3, 0, ""},
      {"REVERT is not an error", "PUSH 4 PUSH 0 REVERT", 3 + 3 + 3 + 8, 0xFD, ""},
      {"JUMPI with 0 ignores a bad target", "PUSH 0 PUSH 1 JUMPI STOP", 3 + 3 + 3 + 3, 0, ""},
      {"ADD on one word", "PUSH 1 ADD", 3, 0, "stack under flow"},
      {"JUMP into push data", "PUSH 4 JUMP PUSH 0x5B", 6, 0, "jump to non-OpCode"},
      {"JUMP to the code length", "PUSH 3 JUMP", 6, 0, "jump out of range"},
      {"JUMPI to a non-JUMPDEST", "PUSH 1 PUSH 0 JUMPI", 9, 0, "invalid jump dest"},
      {"jump target from its low 64 bits", "PUSH 0x1000000000000000c JUMP STOP tgt: STOP",
       3 + 3 + 3 + 3, 0, ""},
      {"no halting opcode at the end", "PUSH 1", 3, 0, "run past end of code"},
      {"PUSH data reaching the end", "DATA 0x7f0102", 3, 0, "run past end of code"},
      {"memory growth product beyond 64 bits", "PUSH 0x8000000000000000 MLOAD", 6, 0, "out of gas"},
      {"memory end at 2^64", "PUSH 1 PUSH 0xffffffffffffffff MSTORE8", 9, 0, "out of memory"},
      {"RETURNDATACOPY beyond the data", "PUSH 1 PUSH 0 PUSH 0 RETURNDATACOPY", 12, 0,
       "return data copy out of bounds"},
  };
  // Gas used shows the order of the checks. ADD on one word has paid only the 3 of its PUSH, so
  // the stack is checked before the charge. JUMP to a bad target has paid 3 + 3, so its price is
  // taken before the target is looked at. A failed run reports exit opcode 0, while REVERT reports
  // 0xFD and no error.
  for (const Case& c : cases) {
    TestMachine m;
    auto r = m.Exec(Asm(c.code));
    EXPECT_EQ(r.err.Text(), c.err) << c.name;
    // The MLOAD at 2^63 needs 2^63 + 32 bytes, and twice that exceeds 64 bits. It must end as out
    // of gas with only 3 + 3 paid; a wrapped product would look like a price of 64.
    EXPECT_EQ(r.gasUsed, c.gasUsed) << c.name;
    EXPECT_EQ(r.result.ExitOpCode, c.exit) << c.name;
  }
}

// What a program returns: its top word.
TEST(Interpreter, ReturnedWords) {
  struct Case {
    const char* name;
    std::string code;
    uint64_t want;
  };
  // GAS gives 97 because its own 3 are taken before it reads the counter. BYTE counts from the
  // first significant byte of the value, not from the top of the 32-byte word, so byte 0 of 0x1234
  // is 0x12 and an index past the end gives 0. SHR uses the low 64 bits of its shift: 2^64 + 1
  // acts as 1 and turns 8 into 4.
  const Case cases[] = {
      {"GAS at limit 100", std::string("GAS") + kReturnTop, 97},
      {"PC first", std::string("PC") + kReturnTop, 0},
      {"PC after a PUSH2", std::string("PUSH2 0 PC") + kReturnTop, 3},
      {"MSIZE after MSTORE8 at 40", std::string("PUSH 0x1234 PUSH 40 MSTORE8 MSIZE") + kReturnTop,
       41},
      {"MSTORE8 keeps the low byte",
       std::string("PUSH 0x1234 PUSH 31 MSTORE8 PUSH 0 MLOAD") + " PUSH 32 PUSH 0 RETURN", 0x34},
      {"BYTE 0 of 0x1234", std::string("PUSH 0x1234 PUSH 0 BYTE") + kReturnTop, 0x12},
      {"BYTE 1 of 0x1234", std::string("PUSH 0x1234 PUSH 1 BYTE") + kReturnTop, 0x34},
      {"BYTE 5 of 0x1234", std::string("PUSH 0x1234 PUSH 5 BYTE") + kReturnTop, 0},
      {"SIGNEXTEND value on top", std::string("PUSH 31 PUSH 0xff SIGNEXTEND") + kReturnTop, 0xff},
      {"SHR by 2^64 + 1 shifts by 1",
       std::string("PUSH 8 PUSH 0x10000000000000001 SHR") + kReturnTop, 4},
      {"EXTCODEHASH of 0x0F", std::string("PUSH 0x0f EXTCODEHASH PUSH 0xff AND") + kReturnTop,
       common::cvmutils::ZeroHash.b[31]},
      {"EXTCODEHASH of 0x10 asks the store", std::string("PUSH 0x10 EXTCODEHASH") + kReturnTop, 0},
  };
  for (const Case& c : cases) {
    TestMachine m;
    // Only the GAS case depends on the limit, so it alone gets 100. The std::string makes this a
    // comparison of text, not of pointers.
    auto r = m.Exec(Asm(c.code), c.name == std::string("GAS at limit 100") ? 100 : 1'000'000);
    ASSERT_TRUE(r.err.ok()) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.result.ResultData, Word(c.want)) << c.name;
  }
}

TEST(Interpreter, StopAloneCountsOneOpcodeAndTimesTheRun) {
  TestMachine m;
  auto r = m.Exec({0x00}, 1000);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.result.GasLeft, 997u);
  // The pair holds the number of opcodes run, then the time used.
  EXPECT_EQ(r.vm->GetPcCountAndTimeUsed(), (std::pair<uint64_t, int64_t>{1, 5}));
}

TEST(Interpreter, RefusalsChargeNothingAndTakeNoTime) {
  // INVALID has a name but is not enabled; the other three bytes have no name at all. Both kinds
  // must be refused alike.
  for (uint8_t op : {0xFE, 0x46, 0x5F, 0x0C}) {
    TestMachine m;
    auto r = m.Exec(Bytes{op}, 1000);
    // The format pads nothing, so 0x0C is reported as 0xC.
    EXPECT_EQ(r.err.Text(), fmt::format("invalid op code: 0x{:X}", op));
    EXPECT_EQ(r.result.GasLeft, 1000u);
    EXPECT_EQ(r.vm->GetPcCountAndTimeUsed().second, 0);
  }
  // Write protection comes before the stack and gas checks: the stack here is empty.
  for (const char* code : {"SSTORE", "LOG0", "SELFDESTRUCT", "CREATE"}) {
    TestMachine m;
    // A limit of 1 is far below the 5000 of SSTORE or the 32000 of CREATE, so a gas check made
    // first would surface as a different error.
    auto vm = m.Make(m.self, Asm(code), 1);
    vm->Instructions().SetReadOnly();
    auto [res, err] = vm->ExecuteContract(false, 0);
    EXPECT_EQ(err, in::ErrWriteProtection) << code;
    EXPECT_EQ(res.GasLeft, 1u);
    EXPECT_EQ(vm->GetPcCountAndTimeUsed().second, 0);
  }
  // Empty code, asked of the interpreter itself (the machine object skips it).
  TestMachine m;
  auto vm = m.Make(m.self, {}, 10);
  auto run = vm->Instructions().ExecuteContract(false);
  EXPECT_EQ(run.err.Text(), "contract code is null");
  EXPECT_EQ(vm->GetPcCountAndTimeUsed().first, 0u);
  auto [res, err] = vm->ExecuteContract(false, 0);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(res.GasLeft, 10u);
}

// A full stack of 1024 words is legal and the push of one more fails, whether by PUSH or DUP. The
// runs share one machine, so they also show that no stack words carry over from one to the next.
TEST(Interpreter, StackLimitsAt1024Words) {
  std::string push1024;
  for (int i = 0; i < 1024; ++i) push1024 += "PUSH 0 ";
  TestMachine m;
  EXPECT_EQ(m.Exec(Asm(push1024 + "STOP")).err.Text(), "");
  EXPECT_EQ(m.Exec(Asm(push1024 + "PUSH 0")).err, in::ErrStackOverFlow);
  EXPECT_EQ(m.Exec(Asm(push1024 + "DUP1")).err, in::ErrStackOverFlow);
  // SWAP16 needs 17 words but adds none, so it must still work on a full stack.
  EXPECT_EQ(m.Exec(Asm(push1024 + "SWAP16 POP STOP")).err.Text(), "");
}

// The two pushes leave 8 - 3 - 3 = 2, which cannot pay the 3 of ADD. The refused charge takes
// nothing, and the remainder is not burned either.
TEST(Interpreter, OutOfGasLeavesTheGasLeft) {
  TestMachine m;
  auto r = m.Exec(Asm("PUSH 1 PUSH 2 ADD"), 8);
  EXPECT_EQ(r.err, in::ErrOutOfGas);
  EXPECT_EQ(r.result.GasLeft, 2u);
}

// A creation run splits its code at the point where it halts: the head is the init code with the
// one byte after the halting opcode, here 0xFE, and the body is the rest. The init code copies the
// runtime from its own tail and returns it, so body and result must both equal rt.
TEST(Interpreter, CreateSplit) {
  const char* runtime = "PUSH 42 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN";
  const Bytes rt = Asm(runtime);
  // The label rt marks the position after 0xfe, which lets @rt serve as the source offset of
  // CODECOPY. The inner format writes the runtime as two hex digits per byte.
  const Bytes init = Asm(fmt::format(
      "PUSH {0} PUSH @rt PUSH 0 CODECOPY PUSH {0} PUSH 0 RETURN DATA 0xfe #rt DATA 0x{1}",
      rt.size(), fmt::format("{:02x}", fmt::join(rt, ""))));
  TestMachine m;
  auto r = m.Exec(init, 1'000'000, {}, true);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.result.ByteCodeBody, rt);
  EXPECT_EQ(r.result.ResultData, rt);
  EXPECT_EQ(r.result.ByteCodeHead, Bytes(init.begin(), init.end() - rt.size()));
  EXPECT_EQ(r.result.ByteCodeHead.back(), 0xFE);

  // A halt on the very last byte leaves the whole code as head and no body.
  auto last = m.Exec(Asm("PUSH 0 PUSH 0 RETURN"), 1000, {}, true);
  EXPECT_EQ(last.result.ByteCodeHead, Asm("PUSH 0 PUSH 0 RETURN"));
  EXPECT_TRUE(last.result.ByteCodeBody.empty());
  // A call run is not split.
  EXPECT_TRUE(m.Exec(init).result.ByteCodeHead.empty());
}

TEST(Environment, DataCopiesAndOffsets) {
  Bytes data(33);
  for (int i = 0; i < 33; ++i) data[i] = static_cast<uint8_t>(i + 1);
  TestMachine m;
  auto r = m.Exec(Asm(std::string("PUSH 30 CALLDATALOAD") + kReturnTop), 1'000'000, data);
  Bytes want(32);
  // The data holds 1 to 33, so offset 30 finds 31, 32 and 33; the other 29 bytes of the word lie
  // past the end and read as zero.
  want[0] = 31, want[1] = 32, want[2] = 33;
  EXPECT_EQ(r.result.ResultData, want);
  // An offset of 2^64 + 30 reads from 30.
  r = m.Exec(Asm(std::string("PUSH 0x1000000000000001e CALLDATALOAD") + kReturnTop), 1'000'000,
             data);
  EXPECT_EQ(r.result.ResultData, want);
  // Code from position 1, zero-filled past its end.
  const Bytes code = Asm("PUSH 40 PUSH 1 PUSH 0 CODECOPY PUSH 40 PUSH 0 RETURN");
  // The program is 12 bytes long: 11 remain from position 1, and resize adds the 29 zeros that
  // CODECOPY must supply.
  Bytes copied(code.begin() + 1, code.end());
  copied.resize(40);
  EXPECT_EQ(m.Exec(code).result.ResultData, copied);
}

TEST(Environment, AddressesBothWays) {
  // A chain address made by hand: "IM", the 20 bytes 1 to 20, a check, the prefix length.
  Bytes raw = {'I', 'M'};
  for (uint8_t i = 1; i <= 20; ++i) raw.push_back(i);
  raw.insert(raw.end(), {9, 9, 9, 9, 2});
  common::ChainSettings fresh;  // AddrPre empty
  testing::MemoryStore store(fresh);
  CVMParam p;
  // The store and the settings are passed as pointers to locals; they are declared before vm and
  // so outlive it.
  p.ExternalStore = &store;
  p.Settings = &fresh;
  p.Context.Contract.Address = AddressCoin(raw);
  p.Context.Contract.Code = Asm(std::string("ADDRESS") + kReturnTop);
  p.Context.Transaction.GasLimit = Int::New(100000);
  auto vm = CVM::New(std::move(p));
  auto [res, err] = vm->ExecuteContract(false, 0);
  ASSERT_TRUE(err.ok()) << err.Text();
  // The address sits in the low 20 bytes of the word, so the 12 bytes of padding are skipped, as
  // are the prefix and the trailing bytes of raw.
  EXPECT_EQ(Bytes(res.ResultData.begin() + 12, res.ResultData.end()),
            Bytes(raw.begin() + 2, raw.begin() + 22));
  // The settings started without a prefix; the run took it from the contract's own address.
  EXPECT_EQ(fresh.AddrPre(), "IM");

  // BALANCE turns the word back into the chain address.
  TestMachine m;
  const AddressCoin other = m.store.NewAddress("other");
  m.store.AddBalance(other, Int::New(1234));
  auto r = m.Exec(Asm(std::string("PUSH ") + m.Num(other) + " BALANCE" + kReturnTop));
  EXPECT_EQ(r.result.ResultData, Word(1234));
  m.store.AddBalance(m.self, Int::New(55));
  EXPECT_EQ(m.Exec(Asm(std::string("SELFBALANCE") + kReturnTop)).result.ResultData, Word(55));
}

TEST(Environment, BlockHashFromTheStore) {
  TestMachine m;
  // The store is keyed by the height in hex with an even number of digits, so height 5 is "05". A
  // height it does not hold ends the run with an error instead of pushing zero.
  m.store.blockHashes["05"] = Int::New(77);
  EXPECT_EQ(m.Exec(Asm(std::string("PUSH 5 BLOCKHASH") + kReturnTop)).result.ResultData, Word(77));
  EXPECT_EQ(m.Exec(Asm("PUSH 6 BLOCKHASH")).err.Text(), "no block at this height");
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm
