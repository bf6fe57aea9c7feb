/*
 * Checks the two test helpers themselves: the exact bytes and the refusals of the assembler, and
 * that a revert of the in-memory store restores balances, nonce, flag, slots and absent accounts.
 */
#include <gtest/gtest.h>

#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace wuzo_chain::cvm::vm::testing {
namespace {

TEST(Assembler, LabelsPushesAndData) {
  const auto code = Asm(R"(
    PUSH 0          ; one byte of zero
    PUSH 0x1234
    PUSH4 7
    start:
    PUSH @start
    PUSH @end
    JUMP
    #end
    DATA 0xfe01
  )");
  // The first three pushes take 2, 3 and 5 bytes, so start is at 10 (0x0A). Its JUMPDEST, two
  // label pushes and JUMP take 8 more, which puts end at 18 (0x12).
  EXPECT_EQ(code,
            (std::vector<uint8_t>{0x60, 0x00, 0x61, 0x12, 0x34, 0x63, 0,    0,    0,    7,
                                  0x5B, 0x61, 0x00, 0x0A, 0x61, 0x00, 0x12, 0x56, 0xFE, 0x01}));
  // In order: an undefined label, an unknown mnemonic, a value too wide for its push, an odd digit
  // count.
  for (const char* bad : {"PUSH @nowhere", "FOO", "PUSH1 256", "DATA 0x1"}) {
    EXPECT_FALSE(Assemble(bad).has_value()) << bad;
  }
}

TEST(MemoryStore, RevertUndoesEverythingSinceTheSnapshot) {
  common::ChainSettings settings;
  MemoryStore store(settings);
  const auto a = store.NewAddress("a"), b = store.NewAddress("b");
  store.AddBalance(a, Int::New(100));
  store.Store(a, "01", Int::New(5));
  const int id = store.Snapshot();
  store.SubBalance(a, Int::New(40));
  store.AddBalance(b, Int::New(40));
  store.Store(a, "01", Int::New(6));
  store.Store(a, "02", Int::New(7));
  store.SetCode(b, std::vector<uint8_t>{1, 2});
  store.Suicide(a);
  (void)store.CreateAddressV1(a, a, {}, 0);
  store.RevertToSnapshot(id);

  EXPECT_TRUE(store.At(a).balance.EQ(Int::New(100)));
  EXPECT_EQ(store.At(a).nonce, 0u);
  EXPECT_FALSE(store.At(a).suicided);
  EXPECT_TRUE(store.Slot(a, "01").EQ(Int::New(5)));
  EXPECT_TRUE(store.Slot(a, "02").IsZero());
  // Looked up in the map because At would create the missing account.
  EXPECT_EQ(store.Accounts().count(std::string(b.Bytes().begin(), b.Bytes().end())), 0u);
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm::testing
