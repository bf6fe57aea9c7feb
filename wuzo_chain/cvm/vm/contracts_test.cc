// Assembled contracts run over the in-memory store: loops, storage, creation, the call family,
// reverts, self-destruction and the call depth limit.

#include <gtest/gtest.h>

#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/test_machine.h"

namespace wuzo_chain::cvm::vm {
namespace {

namespace in = instructions;

// Two hex digits per byte with no separator, so leading zero digits survive and the literal keeps
// the exact byte count that sizes such as runtime.size() rely on.
std::string Hex(const Bytes& b) { return fmt::format("0x{:02x}", fmt::join(b, "")); }

// Init code that returns the runtime code: constructor, RETURN, one filler byte, runtime.
Bytes InitFor(const Bytes& runtime) {
  // {0} is the runtime's length, used once as the size for CODECOPY and once for RETURN. The label
  // @rt gives the copy its source offset, so the constructor can change length without the offset
  // being recounted.
  return Asm(
      fmt::format("PUSH {0} PUSH @rt PUSH 0 CODECOPY PUSH {0} PUSH 0 RETURN DATA 0xfe #rt DATA {1}",
                  runtime.size(), Hex(runtime)));
}

TEST(Contracts, SumLoop) {
  // The test at the top leaves the loop once i is no longer below 101, so the last number added is
  // 100 and the sum is 100 * 101 / 2 = 5050. At done the stack is [sum, 101]; POP drops the
  // counter and the sum goes to memory for RETURN.
  const char* sum = R"(
    PUSH 0 PUSH 1            ; [sum, i]
    loop:
      PUSH 101 DUP2 LT ISZERO PUSH @done JUMPI
      DUP1 SWAP2 ADD SWAP1   ; [sum + i, i]
      PUSH 1 ADD
      PUSH @loop JUMP
    done:
      POP PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN
  )";
  TestMachine m;
  auto r = m.Exec(Asm(sum));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.result.ResultData, Word(5050));
  EXPECT_EQ(r.result.ExitOpCode, opcodes::RETURN);
}

TEST(Contracts, CounterKeptAcrossRuns) {
  // DUP1 keeps a second copy of the new value, because SSTORE consumes one and kReturnTop needs
  // the other.
  const Bytes counter = Asm(std::string("PUSH 0 SLOAD PUSH 1 ADD DUP1 PUSH 0 SSTORE") + kReturnTop);
  TestMachine m;
  EXPECT_EQ(m.Exec(counter).result.ResultData, Word(1));
  EXPECT_EQ(m.Exec(counter).result.ResultData, Word(2));
  // Read from the store, not from a run's cache: the second run gets 2 only because the first
  // run's write outlived its frame.
  EXPECT_TRUE(m.store.Slot(m.self, "").EQ(Int::New(2)));
}

TEST(Contracts, CreateThenCallTheNewContract) {
  const Bytes runtime = Asm(std::string("PUSH 42") + kReturnTop);
  // The init code arrives as call data and is first copied to memory 0, where CREATE reads it. The
  // later CALL writes its 32 bytes of output over that same place. DUP4 and DUP6 both reach down
  // to the address CREATE left at the bottom of the stack, so adding or dropping a push before
  // them breaks the script.
  const char* factory = R"(
    CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY
    CALLDATASIZE PUSH 0 PUSH 0 CREATE          ; [addr]
    DUP1 EXTCODESIZE PUSH 64 MSTORE            ; the size the frame primed: the init code's
    PUSH 32 PUSH 0 PUSH 96 DUP4 EXTCODECOPY    ; the stored runtime code, at 96
    PUSH 32 PUSH 0 PUSH 0 PUSH 0 PUSH 0 DUP6 GAS CALL
    POP PUSH 32 MSTORE                         ; [ ] memory: 42, addr, size
    PUSH 128 PUSH 0 RETURN
  )";
  TestMachine m;
  const Bytes init = InitFor(runtime);
  auto r = m.Exec(Asm(factory), 1'000'000, init);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_EQ(r.result.ResultData.size(), 128u);
  const Bytes& out = r.result.ResultData;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), Word(42));
  EXPECT_EQ(Bytes(out.begin() + 64, out.begin() + 96), Word(init.size()));
  // EXTCODECOPY asked for 32 bytes, more than the runtime has, and the rest reads as zeros; the
  // expected value is padded the same way.
  Bytes copied = runtime;
  copied.resize(32);
  EXPECT_EQ(Bytes(out.begin() + 96, out.end()), copied);
  // The new contract holds the runtime code and its address is the one pushed.
  int withRuntime = 0;
  // Each comparison adds 1 or 0, so the sum counts the accounts that hold exactly the runtime
  // code.
  for (const auto& [key, account] : m.store.Accounts()) withRuntime += account.code == runtime;
  EXPECT_EQ(withRuntime, 1);
  EXPECT_EQ(m.store.At(m.self).nonce, 1u);
}

TEST(Contracts, DelegateCallLogsUnderTheCaller) {
  TestMachine m;
  const AddressCoin lib = m.store.NewAddress("lib");
  // The library logs bytes 2 and 3, while the caller logs 1 before the call, so the numbers give
  // the order in which the logs must end up.
  m.store.Deploy(lib, Asm("PUSH 2 PUSH 0 MSTORE8 PUSH 1 PUSH 0 LOG0 "
                          "PUSH 3 PUSH 0 MSTORE8 PUSH 1 PUSH 0 LOG0 STOP"));
  const std::string caller =
      "PUSH 1 PUSH 0 MSTORE8 PUSH 1 PUSH 0 LOG0" + Call("DELEGATECALL", m.Num(lib), 0, 0) + "STOP";
  auto r = m.Exec(Asm(caller));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  const auto& logs = r.result.StorageCache->Logs;
  // One key only: for DELEGATECALL, callChild gives the child frame the caller's own contract
  // address, so the library's address never becomes a log key.
  ASSERT_EQ(logs.size(), 1u);
  const auto& list = logs.at(m.self.B58String());
  ASSERT_EQ(list.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].Data, Bytes{static_cast<uint8_t>(i + 1)});
    EXPECT_EQ(list[i].Context->Contract.Address, m.self);
  }
}

TEST(Contracts, ChildCachesMergeByTheBlockVersion) {
  struct Case {
    uint32_t version;
    size_t slotsCached;
  };
  // subResult switches merge functions at block version 2211, so the cases lie below, on and above
  // that limit. The parent has read slots 5 and 6 and the child writes only slot 5. Below the
  // limit the child's slots take the place of the parent's, leaving one; from 2211 on they are
  // joined, leaving two.
  for (const Case& c : {Case{0, 1}, Case{2211, 2}, Case{3000, 2}}) {
    TestMachine m;
    m.store.blockVersion = c.version;
    const AddressCoin lib = m.store.NewAddress("lib");
    m.store.Deploy(lib, Asm("PUSH 9 PUSH 5 SSTORE STOP"));
    auto r =
        m.Exec(Asm("PUSH 5 SLOAD PUSH 6 SLOAD" + Call("DELEGATECALL", m.Num(lib), 0, 0) + "STOP"));
    ASSERT_TRUE(r.err.ok()) << r.err.Text();
    const auto& slots = r.result.StorageCache->CachedData.m.at(m.self.B58String());
    EXPECT_EQ(slots.size(), c.slotsCached) << c.version;
    // Under either merge the child's 9 must win over the zero that the parent cached when it read
    // slot 5 before the call.
    EXPECT_TRUE(slots.at("05").EQ(Int::New(9))) << c.version;
  }
}

TEST(Contracts, StaticCallIntoAWriterEndsTheRun) {
  TestMachine m;
  const AddressCoin writer = m.store.NewAddress("writer");
  m.store.Deploy(writer, Asm("PUSH 1 PUSH 0 SSTORE STOP"));
  auto r = m.Exec(Asm(Call("STATICCALL", m.Num(writer), 0, 0) + "STOP"));
  // callChild makes the child read-only, so its SSTORE fails. childResult passes such an error on
  // without data, which ends the parent too instead of pushing 0.
  EXPECT_EQ(r.err, in::ErrWriteProtection);
}

TEST(Contracts, CallWithValueToAnAddressWithoutCode) {
  TestMachine m;
  const AddressCoin payee = m.store.NewAddress("payee");
  m.store.AddBalance(m.self, Int::New(1000));
  // Start records an internal transaction only if the paying account has code in the store. The
  // code that runs is the one given to Exec, so this single byte serves just that check.
  m.store.Deploy(m.self, {0x00});  // the caller is a contract
  const auto total = m.store.TotalBalance();
  auto r = m.Exec(Asm(Call("CALL", m.Num(payee), 300, 0) + "RETURNDATASIZE PUSH 32 MSTORE" +
                      kReturnTop + " PUSH 64 PUSH 0 RETURN"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  // The payee has no code, so Start makes the transfer and ends the frame without an error, which
  // the caller sees as a successful call.
  EXPECT_EQ(r.result.ResultData, Word(1));
  EXPECT_TRUE(m.store.At(payee).balance.EQ(Int::New(300)));
  // These 700 units remain for the second run below, where a value of 701 is one too many.
  EXPECT_TRUE(m.store.At(m.self).balance.EQ(Int::New(700)));
  EXPECT_EQ(m.store.TotalBalance().Cmp(total), 0);
  const auto& txs = r.result.StorageCache->InternalTxs.at(m.self.B58String());
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].Value, "300");
  EXPECT_EQ(txs[0].TxHash, "abcd");

  // More than the caller holds ends the whole run.
  EXPECT_EQ(m.Exec(Asm(Call("CALL", m.Num(payee), 701, 0) + "STOP")).err.Text(), "余额不足");
}

// Error(string) revert data for "nope".
Bytes NopeRevertData() {
  // The layout is 4 selector bytes, a word with the offset of the string (32), a word with its
  // length (4) and the text padded to a word: 4 + 3 * 32 = 100 bytes, the size the scripts below
  // copy and revert with.
  Bytes d = {0x08, 0xc3, 0x79, 0xa0};
  const Bytes off = Word(32), len = Word(4);
  d.insert(d.end(), off.begin(), off.end());
  d.insert(d.end(), len.begin(), len.end());
  Bytes text(32);
  text[0] = 'n', text[1] = 'o', text[2] = 'p', text[3] = 'e';
  d.insert(d.end(), text.begin(), text.end());
  return d;
}

TEST(Contracts, RevertedChildCostsItsGasAndIsUndone) {
  TestMachine m;
  const AddressCoin child = m.store.NewAddress("child");
  const Bytes data = NopeRevertData();
  // 5 in slot 1, 50 units passed on, then the revert: 3+3+5000, 7 pushes and CALL, 100 + 200 + 6
  // + 3 for the revert, with 3 for each of the four words that CODECOPY copies.
  const AddressCoin sink = m.store.NewAddress("sink");
  m.store.AddBalance(child, Int::New(100));
  m.store.Deploy(child, Asm(fmt::format("PUSH 5 PUSH 1 SSTORE {} PUSH 100 PUSH @data PUSH 0 "
                                        "CODECOPY PUSH 100 PUSH 0 REVERT #data DATA {}",
                                        Call("CALL", m.Num(sink), 50, 0) + "POP", Hex(data))));
  const AddressCoin idle = m.store.NewAddress("idle");  // no code: costs its caller nothing
  // The parent's memory keeps three results apart: the child's output at 0 to 99, the pushed flag
  // at 200 and the return data size at 232, ending at 264.
  const std::string parent =
      " PUSH 200 MSTORE RETURNDATASIZE PUSH 232 MSTORE PUSH 264 PUSH 0 RETURN";
  auto r = m.Exec(Asm(Call("CALL", m.Num(child), 0, 100) + parent));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  const Bytes& out = r.result.ResultData;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 100), data);
  EXPECT_EQ(Bytes(out.begin() + 200, out.begin() + 232), Word(0));  // pushed 0
  EXPECT_EQ(Bytes(out.begin() + 232, out.end()), Word(100));        // last return data
  // runChild takes its snapshot before the child starts, so going back to it undoes the child's
  // SSTORE and also the 50 units its nested call moved to the sink.
  EXPECT_TRUE(m.store.Slot(child, "01").IsZero());
  EXPECT_TRUE(m.store.At(child).balance.EQ(Int::New(100)));
  EXPECT_TRUE(m.store.At(sink).balance.IsZero());
  // subResult returns before any merge when the child ended in REVERT. What the sink's frame had
  // merged into the child is dropped along with it.
  EXPECT_TRUE(r.result.StorageCache->CachedData.m.empty());  // the child's caches stay out

  auto idleRun = m.Exec(Asm(Call("CALL", m.Num(idle), 0, 100) + parent));
  const uint64_t childGas = 6 + 5000 + (6 * 3 + 3 + 3) + 3 + 9 + 3 + 200 + 4 * 3 + 6 + 3;
  // Both runs execute the same parent code and the idle callee executes nothing, so the parent's
  // own costs cancel out and the child's 5266 remain. They are charged because childResult stores
  // the gas left before it looks at REVERT.
  EXPECT_EQ(r.gasUsed - idleRun.gasUsed, childGas);

  // A revert with empty data pushes 0 too, and the caller goes on.
  m.store.Deploy(idle, Asm("PUSH 0 PUSH 0 REVERT"));
  // For a revert childResult returns data, even if empty, along with an error, and the caller gets
  // 0; a result with no data at all is what ends the run.
  auto empty = m.Exec(Asm(Call("CALL", m.Num(idle), 0, 0) + kReturnTop));
  ASSERT_TRUE(empty.err.ok()) << empty.err.Text();
  EXPECT_EQ(empty.result.ResultData, Word(0));
}

TEST(Contracts, ReturnDataCopyOfAChildsData) {
  TestMachine m;
  const AddressCoin child = m.store.NewAddress("child");
  // MSTORE right-aligns the eight bytes in the word at 0, so they lie at 24 to 31, the range that
  // RETURN gives back.
  m.store.Deploy(child, Asm("PUSH 0x0102030405060708 PUSH 0 MSTORE PUSH 8 PUSH 24 RETURN"));
  const std::string call = Call("CALL", m.Num(child), 0, 0) + "POP ";
  auto r = m.Exec(Asm(call + "PUSH 4 PUSH 4 PUSH 0 RETURNDATACOPY PUSH 4 PUSH 0 RETURN"));
  EXPECT_EQ(r.result.ResultData, (Bytes{5, 6, 7, 8}));
  // Offset 4 plus size 5 reaches 9, one past the eight bytes returned. Unlike a copy of code, this
  // is an error and is not filled with zeros.
  EXPECT_EQ(m.Exec(Asm(call + "PUSH 5 PUSH 4 PUSH 0 RETURNDATACOPY STOP")).err,
            in::ErrReturnDataCopyOutOfBounds);
  // A short output range takes the first bytes; RETURNDATASIZE still tells the whole length.
  auto shortRange = m.Exec(Asm(Call("CALL", m.Num(child), 0, 4) +
                               "POP RETURNDATASIZE PUSH 32 MSTORE PUSH 64 PUSH 0 RETURN"));
  EXPECT_EQ(Bytes(shortRange.result.ResultData.begin(), shortRange.result.ResultData.begin() + 8),
            (Bytes{1, 2, 3, 4, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(shortRange.result.ResultData.begin() + 32, shortRange.result.ResultData.end()),
            Word(8));
  // A call's data stays the run's result data when the next opcode's checks fail.
  auto failed = m.Exec(Asm(Call("CALL", m.Num(child), 0, 0) + "SSTORE"));
  // The call leaves one value on the stack and SSTORE needs two, so the run fails before the
  // opcode does anything.
  EXPECT_EQ(failed.err, in::ErrStackUnderFlow);
  EXPECT_EQ(failed.result.ResultData, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Contracts, ChildOutOfGasEndsTheRun) {
  TestMachine m;
  const AddressCoin spinner = m.store.NewAddress("spinner");
  // The loop has no exit, so only the gas limit stops it. The error passes through childResult
  // without data and the parent never reaches its STOP.
  m.store.Deploy(spinner, Asm("top: PUSH @top JUMP"));
  EXPECT_EQ(m.Exec(Asm(Call("CALL", m.Num(spinner), 0, 0) + "STOP"), 100'000).err, in::ErrOutOfGas);
}

TEST(Contracts, SelfDestructMovesTheBalance) {
  TestMachine m;
  const AddressCoin heir = m.store.NewAddress("heir");
  m.store.AddBalance(m.self, Int::New(500));
  m.store.AddBalance(heir, Int::New(7));
  const auto total = m.store.TotalBalance();
  auto r = m.Exec(Asm("PUSH " + m.Num(heir) + " SELFDESTRUCT"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.result.ExitOpCode, opcodes::SELFDESTRUCT);
  EXPECT_TRUE(m.store.At(heir).balance.EQ(Int::New(507)));
  EXPECT_TRUE(m.store.At(m.self).balance.IsZero());
  EXPECT_TRUE(m.store.At(m.self).suicided);
  EXPECT_EQ(m.store.TotalBalance().Cmp(total), 0);
  // The destruct is noted in the run's result cache as well as in the store, under the address of
  // the destroyed contract.
  EXPECT_EQ(r.result.StorageCache->Destructs.count(m.self.B58String()), 1u);

  // To itself: the balance stays.
  TestMachine k;
  k.store.AddBalance(k.self, Int::New(500));
  ASSERT_TRUE(k.Exec(Asm("ADDRESS SELFDESTRUCT")).err.ok());
  EXPECT_TRUE(k.store.At(k.self).balance.EQ(Int::New(500)));
}

TEST(Contracts, Create2AtAnOccupiedAddressFails) {
  const Bytes init = InitFor(Asm("STOP"));
  // Salt, init code and creator are the same both times, so both CREATE2 instructions arrive at
  // one address, which the first has already filled.
  const char* twice = R"(
    CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY
    PUSH 7 CALLDATASIZE PUSH 0 PUSH 0 CREATE2 POP
    PUSH 7 CALLDATASIZE PUSH 0 PUSH 0 CREATE2 STOP
  )";
  TestMachine m;
  EXPECT_EQ(m.Exec(Asm(twice), 1'000'000, init).err, in::ErrContractAddressCollision);
  // A create whose init code reverts ends the run with the reason.
  TestMachine k;
  const Bytes reverting =
      Asm(fmt::format("PUSH 100 PUSH @d PUSH 0 CODECOPY PUSH 100 PUSH 0 "
                      "REVERT #d DATA {}",
                      Hex(NopeRevertData())));
  EXPECT_EQ(k.Exec(Asm("CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY CALLDATASIZE PUSH 0 PUSH 0 "
                       "CREATE STOP"),
                   1'000'000, reverting)
                .err.Text(),
            "nope");
}

TEST(Contracts, SelfCallStopsAtTheDepthLimit) {
  TestMachine m;
  // Every frame calls its own address.
  const Bytes self = Asm("PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 ADDRESS PUSH 1 CALL STOP");
  // Nested frames load their code from the store, while the top frame runs the bytes given to
  // Exec, so the same code has to be in both places.
  m.store.Deploy(m.self, self);
  auto r = m.Exec(self, 10'000'000);
  // The top frame has depth 0 and commonCall refuses at depth 1024, so 1024 nested frames start
  // and the call made by the deepest one fails. Its error then ends each frame above in turn.
  EXPECT_EQ(r.err, in::ErrCallDepthLimit);
  EXPECT_EQ(r.err.Text(), "call depth limit reached");
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm
