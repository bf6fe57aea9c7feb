// Hostile programs: whatever gas they are given, they stay within the memory caps, their copies
// and calls allocate nothing in proportion to what they copy or call, and nothing below a
// STATICCALL writes.

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <string>

#include "wuzo_chain/cvm/vm/instructions/errors.h"
#include "wuzo_chain/cvm/vm/test_machine.h"
#include "wuzo_chain/cvm/vm/testing/alloc_probe.h"

namespace wuzo_chain::cvm::vm {
namespace {

namespace in = instructions;
using memory::kMaxFrameMemory;
using memory::kMaxRunMemory;

constexpr uint64_t kMiB = uint64_t{1} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTILE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define HOSTILE_SANITIZED 1
#endif
#endif
#ifdef HOSTILE_SANITIZED
constexpr uint64_t kSlack = 512 * kMiB;  // freed blocks stay resident in the quarantine
#else
constexpr uint64_t kSlack = 96 * kMiB;
#endif

// A line of /proc/self/status in bytes.
uint64_t Status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string k;
  uint64_t kb = 0;
  while (in >> k) {
    if (k == key + ":") {
      in >> kb;
      return kb * 1024;
    }
    std::getline(in, k);
  }
  ADD_FAILURE() << key << " not found";
  return 0;
}

// The peak resident memory that a run adds to the process.
class PeakRss {
 public:
  PeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    base_ = Status("VmRSS");
  }
  uint64_t Added() const { return Status("VmHWM") - base_; }

 private:
  uint64_t base_;
};

// Grows memory to end bytes with one MSTORE8.
std::string Grow(uint64_t end) { return fmt::format(" PUSH 1 PUSH {} MSTORE8 ", end - 1); }

const std::string kCallSelf = " PUSH 0 PUSH 0 PUSH 0 PUSH 0 PUSH 0 ADDRESS PUSH 1 CALL ";

TEST(Hostile, MemoryGrowthFailsAsOutOfGasWithinTheCaps) {
  struct Case {
    const char* name;
    std::string code;
    uint64_t gas;
    bool fails;       // out of gas
    uint64_t maxRss;  // what the run may add to the process
  };
  const Case cases[] = {
      {"MSTORE at 2^42, gas 2^44", "PUSH 1 PUSH 0x40000000000 MSTORE STOP", uint64_t{1} << 44, true,
       kSlack},
      {"MSTORE at 2^42, gas 2^62", "PUSH 1 PUSH 0x40000000000 MSTORE STOP", uint64_t{1} << 62, true,
       kSlack},
      {"gas 10^10 pays for 5 GB", "PUSH 1 PUSH 5000000000 MSTORE8 STOP", 10'000'000'000, true,
       kSlack},
      {"a frame up to its cap", Grow(kMaxFrameMemory) + "STOP", uint64_t{1} << 44, false,
       kMaxFrameMemory + kSlack},
      {"one byte past the frame's cap", Grow(kMaxFrameMemory + 1) + "STOP", uint64_t{1} << 44, true,
       kSlack},
      {"CALLDATACOPY of 2^40 bytes", "PUSH 0x10000000000 PUSH 0 PUSH 0 CALLDATACOPY STOP",
       uint64_t{1} << 62, true, kSlack},
      {"RETURN of 1 GiB", "PUSH 0x40000000 PUSH 0 RETURN", uint64_t{1} << 62, true, kSlack},
      // Every frame takes 2 MiB and calls itself: the frames that fit in the run's cap run.
      {"frames of 2 MiB each, gas 2^44", Grow(2 * kMiB) + kCallSelf + "STOP", uint64_t{1} << 44,
       true, kMaxRunMemory + kSlack},
      {"frames of 2 MiB each, gas 2^62", Grow(2 * kMiB) + kCallSelf + "STOP", uint64_t{1} << 62,
       true, kMaxRunMemory + kSlack},
  };
  for (const Case& c : cases) {
    TestMachine m;
    const Bytes code = Asm(c.code);
    m.store.Deploy(m.self, code);
    PeakRss rss;
    auto r = m.Exec(code, c.gas);
    const uint64_t added = rss.Added();
    if (c.fails) {
      EXPECT_EQ(r.err, in::ErrOutOfGas) << c.name << ": " << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.ok()) << c.name << ": " << r.err.Text();
    }
    EXPECT_LT(added, c.maxRss) << c.name;
  }
}

TEST(Hostile, ReturnDataKeptByFramesCountsTowardsTheRunsCap) {
  TestMachine m;
  // Each frame keeps 2 MiB of a child's return data while it calls itself.
  const AddressCoin returner = m.store.NewAddress("returner");
  m.store.Deploy(returner, Asm(Grow(2 * kMiB) + "PUSH 0x200000 PUSH 0 RETURN"));
  const Bytes diver = Asm(Call("CALL", m.Num(returner), 0, 0) + "POP" + kCallSelf + "STOP");
  m.store.Deploy(m.self, diver);
  PeakRss rss;
  auto r = m.Exec(diver, uint64_t{1} << 44);
  EXPECT_EQ(r.err, in::ErrOutOfGas) << r.err.Text();
  EXPECT_LT(rss.Added(), kMaxRunMemory + kSlack);
}

TEST(Hostile, FramesThatEndedHoldNoneOfTheirBuffers) {
  TestMachine m;
  // A chain of 400 frames, each calling itself with its depth less one: the odd ones return
  // 4 MiB, which the even ones above receive before they stop. A frame that ended and kept that
  // data, or its memory, would hold 800 MiB by the end of the run, beyond the run's cap.
  const Bytes chain = Asm(R"(
    PUSH 0 CALLDATALOAD DUP1 ISZERO PUSH @done JUMPI
    DUP1 PUSH 1 SWAP1 SUB PUSH 0 MSTORE
    PUSH 0 PUSH 0 PUSH 32 PUSH 0 PUSH 0 ADDRESS PUSH 1 CALL POP
    PUSH 1 AND PUSH @odd JUMPI
    done: STOP
    odd: PUSH 1 PUSH 0x3fffff MSTORE8 PUSH 0x400000 PUSH 0 RETURN
  )");
  m.store.Deploy(m.self, chain);
  PeakRss rss;
  auto r = m.Exec(chain, uint64_t{1} << 44, Word(400));
  EXPECT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_LT(rss.Added(), kMaxRunMemory + kSlack);
}

// A store that cannot allocate what a read needs.
class ExhaustedStore : public testing::MemoryStore {
 public:
  using MemoryStore::MemoryStore;
  platform::error::Result<Int> GetBalance(const AddressCoin&) override { throw std::bad_alloc(); }
};

TEST(Hostile, AnAllocationFailureEndsTheRunNotTheProcess) {
  common::ChainSettings settings;
  ExhaustedStore store(settings);
  CVMParam p;
  p.ExternalStore = &store;
  p.Settings = &settings;
  p.Context.Contract.Address = store.NewAddress("self");
  p.Context.Contract.Code = Asm(kCallSelf + "STOP");  // the child reads a balance
  p.Context.Transaction.GasLimit = Int::New(1'000'000);
  store.Deploy(p.Context.Contract.Address, Asm("SELFBALANCE STOP"));
  auto vm = CVM::New(std::move(p));
  auto [res, err] = vm->ExecuteContract(false, 0);
  EXPECT_EQ(err, in::ErrOutOfMemory) << err.Text();
}

// The number of 32-byte words in 64 KiB, the size every copy loop below copies.
constexpr uint64_t kCopyWords = 2048;

TEST(Hostile, CopyLoopsPayPerWordAndCopyStraightIntoMemory) {
  TestMachine m;
  const AddressCoin big = m.store.NewAddress("big");
  m.store.Deploy(big, Bytes(4 * kMiB, 0));
  const AddressCoin returner = m.store.NewAddress("returner");
  m.store.Deploy(returner, Asm(Grow(64 * 1024) + "PUSH 0x10000 PUSH 0 RETURN"));
  struct Case {
    const char* name;
    std::string code;
  };
  const Case cases[] = {
      {"CALLDATACOPY", "loop: CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY PUSH @loop JUMP"},
      {"CODECOPY", "loop: PUSH 0x10000 PUSH 0 PUSH 0 CODECOPY PUSH @loop JUMP"},
      {"EXTCODECOPY",
       "loop: PUSH 0x10000 PUSH 0 PUSH 0 PUSH " + m.Num(big) + " EXTCODECOPY PUSH @loop JUMP"},
      {"RETURNDATACOPY",
       Call("CALL", m.Num(returner), 0, 0) +
           "POP loop: RETURNDATASIZE PUSH 0 PUSH 0 RETURNDATACOPY PUSH @loop JUMP"},
  };
  constexpr uint64_t kGas = 1'000'000;
  for (const Case& c : cases) {
    testing::AllocProbe allocs;
    auto r = m.Exec(Asm(c.code), kGas, Bytes(64 * 1024, 7));
    EXPECT_EQ(r.err, in::ErrOutOfGas) << c.name;
    // At most six opcodes around each copy of 3 gas per word.
    EXPECT_LE(r.vm->GetPcCountAndTimeUsed().first, 7 * (kGas / (3 * kCopyWords)) + 20) << c.name;
    // The frame's 64 KiB of memory and what the call needs, no buffer per copy.
    EXPECT_LT(allocs.Bytes(), 2 * kMiB) << c.name;
  }
}

TEST(Hostile, CallsAndCodeCopiesOfALargeContractCopyNoCode) {
  TestMachine m;
  const AddressCoin big = m.store.NewAddress("big");
  m.store.Deploy(big, Bytes(4 * kMiB, 0));  // its first byte is STOP
  struct Case {
    const char* name;
    std::string code;
    uint64_t perIteration;  // opcodes
  };
  const Case cases[] = {
      {"CALL", "loop: " + Call("CALL", m.Num(big), 0, 0) + "POP PUSH @loop JUMP", 12},
      {"STATICCALL", "loop: " + Call("STATICCALL", m.Num(big), 0, 0) + "POP PUSH @loop JUMP", 11},
      {"EXTCODECOPY of one byte",
       "loop: PUSH 1 PUSH 0 PUSH 0 PUSH " + m.Num(big) + " EXTCODECOPY PUSH @loop JUMP", 7},
  };
  for (const Case& c : cases) {
    testing::AllocProbe allocs;
    auto r = m.Exec(Asm(c.code), 100'000);
    EXPECT_EQ(r.err, in::ErrOutOfGas) << c.name;
    const uint64_t iterations = r.vm->GetPcCountAndTimeUsed().first / c.perIteration;
    EXPECT_GT(iterations, 1000u) << c.name;
    EXPECT_LT(allocs.Largest(), kMiB) << c.name;
    EXPECT_LT(allocs.Bytes(), iterations * 128 * 1024) << c.name;  // a frame, no code
  }
}

TEST(Hostile, NothingBelowAStaticCallWrites) {
  TestMachine m;
  const AddressCoin callee = m.store.NewAddress("callee");
  const AddressCoin lib = m.store.NewAddress("lib");
  const AddressCoin payee = m.store.NewAddress("payee");
  m.store.Deploy(lib, Asm("PUSH 5 PUSH 1 SSTORE STOP"));
  m.store.AddBalance(callee, Int::New(100));
  struct Case {
    const char* name;
    std::string callee;  // what the STATICCALL reaches
  };
  const Case cases[] = {
      // Called without data it calls itself with one byte, and that frame writes.
      {"self-call, then SSTORE",
       "CALLDATASIZE PUSH @write JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 "
       "ADDRESS PUSH 1 CALL STOP write: PUSH 5 PUSH 1 SSTORE STOP"},
      {"CALL with value", Call("CALL", m.Num(payee), 1, 0) + "STOP"},
      {"CALLCODE with value", Call("CALLCODE", m.Num(payee), 1, 0) + "STOP"},
      {"DELEGATECALL into a writer", Call("DELEGATECALL", m.Num(lib), 0, 0) + "STOP"},
      {"CALL into a writer", Call("CALL", m.Num(lib), 0, 0) + "STOP"},
      {"CREATE", "PUSH 0 PUSH 0 PUSH 0 CREATE STOP"},
      {"LOG0 two frames down",
       "CALLDATASIZE PUSH @log JUMPI PUSH 0 PUSH 0 PUSH 1 PUSH 0 PUSH 0 "
       "ADDRESS PUSH 1 CALL STOP log: PUSH 0 PUSH 0 LOG0 STOP"},
  };
  for (const Case& c : cases) {
    m.store.Deploy(callee, Asm(c.callee));
    const size_t accounts = m.store.Accounts().size();
    auto r = m.Exec(Asm(Call("STATICCALL", m.Num(callee), 0, 32) + kReturnTop));
    EXPECT_EQ(r.err, in::ErrWriteProtection) << c.name << ": " << r.err.Text();
    EXPECT_EQ(m.store.Accounts().size(), accounts) << c.name;
    EXPECT_TRUE(m.store.Slot(callee, "01").IsZero()) << c.name;
    EXPECT_TRUE(m.store.Slot(lib, "01").IsZero()) << c.name;
    EXPECT_TRUE(m.store.At(callee).balance.EQ(Int::New(100))) << c.name;
    EXPECT_TRUE(m.store.GetBalance(payee)->IsZero()) << c.name;
  }
  // A read-only frame may still call onwards without value, and read.
  m.store.Deploy(callee, Asm(Call("CALL", m.Num(lib), 0, 0) + "PUSH 1 SLOAD ADD" + kReturnTop));
  m.store.Deploy(lib, Asm("PUSH 1 SLOAD POP STOP"));
  auto r = m.Exec(Asm(Call("STATICCALL", m.Num(callee), 0, 32) + "POP PUSH 32 PUSH 0 RETURN"));
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  EXPECT_EQ(r.result.ResultData, Word(1));
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm
