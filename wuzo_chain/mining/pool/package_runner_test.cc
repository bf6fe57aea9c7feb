#include "wuzo_chain/mining/pool/package_runner.h"

#include <gtest/gtest.h>

#include <set>

#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/storage/storage.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"

namespace wuzo_chain::mining {
namespace {

namespace cu = cvm::common::cvmutils;
using cvm::vm::testing::Asm;
using testing::ProducerNode;

std::string Text(const Error& e) { return e ? e.Text() : std::string(); }

// Fills its slot unless it is filled already (then reverts), then hashes a MiB at a time while
// more than 40,000,000 gas is left: run with a limit above the machine's cap, it spends past the
// cap and is refused after its write.
const char* const kOnce =
    "PUSH 0 SLOAD PUSH @taken JUMPI PUSH 1 PUSH 0 SSTORE "
    "loop: PUSH 40000000 GAS LT PUSH @done JUMPI PUSH 1048576 PUSH 0 SHA3 POP PUSH @loop JUMP "
    "done: STOP taken: PUSH 0 PUSH 0 REVERT";
constexpr uint64_t kHeavy = 1'250'000'000;
constexpr uint64_t kLight = 1'000'000;

// A started chain with the contract deployed and seeds 3 and 4 funded: nodes made alike hold
// one state.
struct Node : ProducerNode {
  AddressCoin once;
  explicit Node(BlockHeadVORef block1 = nullptr) {
    EXPECT_TRUE(startChain(block1));
    once =
        cu::AddressToAddressCoin(node->Context().Settings().chain, std::vector<uint8_t>(20, 0xd1));
    auto s = cvm::storage::Storage::NewStorage(node->Context().Cvm().Env());
    s->SetCode(once, Asm(kOnce));
    s->Commit();
    for (uint8_t seed : {3, 4}) {
      EXPECT_FALSE(db::SetNotSpendBalance(node->LevelTempDB(), addr(seed), 10'000'000'000));
    }
  }
  std::shared_ptr<Tx_Contract> Call(uint8_t seed, uint64_t gas, uint64_t nonce = 1,
                                    uint64_t lockHeight = 400) {
    auto t = NewTxContract(node->Env());
    TxBase& b = t->Base();
    b.Type = config::Wallet_tx_type_contract;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = testing::PukOf(testing::KeyFromSeed(seed));
    in.Nonce = BigInt::FromUint64(nonce);
    b.Vout_total = 1;
    Vout& out = b.Vout.emplace_back();
    out.Address = once;
    b.Gas = gas;
    b.LockHeight = lockHeight;
    t->Action = "call";
    t->GasPrice = 1;
    EXPECT_TRUE(testing::SignTx(*t, testing::KeyFromSeed(seed)));
    return t;
  }
  TransactionManager& pool() { return *chain().TransactionManager; }
  void Queue(const TxRef& tx) {
    auto e = std::make_shared<TransactionRatio>();
    e->tx = tx;
    e->size = tx->Serialize().size();
    e->gas = tx->GetGas();
    e->gasUsed = kLight;
    e->spend = tx->GetSpend();
    e->sender = tx->GetVin()[0].GetPukToAddr(node->Env());
    ASSERT_TRUE(pool().GetUnpackedTransaction().AddTx(e));
  }
};

TEST(PackageRunner, PreExecutionsShareOneStateAndAFailedOneLeavesNothing) {
  Node n;
  auto runner = NewPackageRunner(n.node->Context().Cvm())();
  auto heavy = n.Call(3, kHeavy), first = n.Call(4, kLight), second = n.Call(2, kLight);
  EXPECT_EQ(Text(runner->PreExec(*heavy, testing::kProducerT0, 2)), "gas spend too many");
  EXPECT_EQ(Text(runner->PreExec(*first, testing::kProducerT0, 2)), "");
  // The first one's write is there for the next.
  EXPECT_EQ(Text(runner->PreExec(*second, testing::kProducerT0, 2)),
            "预执行合约失败,退出码:REVERTinvalid data for unpacking");
  // Nothing reached the stores: a new runner starts from them.
  EXPECT_EQ(Text(NewPackageRunner(n.node->Context().Cvm())()->PreExec(*second, 0, 2)), "");
}

// Whichever sender the pool walks first (the queues come in no defined order, so both orders of
// queueing are tried), the failing candidate's write is gone for the other, and the packed block
// imports on the producer and on a second node of the same state, which count it alike.
TEST(PackageRunner, APackedBlockImportsWhereTheFailedCandidateRanFirst) {
  for (bool heavyFirst : {true, false}) {
    SCOPED_TRACE(heavyFirst);
    Node a;
    Node b(a.block1);
    auto heavy = a.Call(3, kHeavy), light = a.Call(4, kLight);
    a.Queue(heavyFirst ? heavy : light);
    a.Queue(heavyFirst ? light : heavy);
    auto [slot, prev] = a.next();
    ASSERT_TRUE(slot && prev);
    PackageResult r = a.pool().Package(nullptr, {}, prev->Height + 1, {}, slot->CreateBlockTime);
    EXPECT_EQ(r.ids, std::vector<std::string>{light->GetHash()});
    EXPECT_FALSE(a.pool().ExistTxByAddrTxid(*heavy));
    EXPECT_TRUE(a.pool().ExistTxByAddrTxid(*light));

    auto block = a.produce(r.txs);
    ASSERT_TRUE(block);
    for (Node* n : {&a, &b}) {
      Error err = n->import(block);
      ASSERT_FALSE(err) << err.Text();
    }
    auto next = a.produce({});
    for (Node* n : {&a, &b}) ASSERT_FALSE(n->import(next));
    EXPECT_EQ(a.chain().GetCurrentBlock(), block->BH->Height);
    EXPECT_EQ(b.chain().GetCurrentBlock(), block->BH->Height);
    EXPECT_EQ(a.balance(4), b.balance(4));
    EXPECT_EQ(a.balance(4), 10'000'000'000u - kLight);
    EXPECT_EQ(testing::StateDigest(a.node->LevelTempDB()),
              testing::StateDigest(b.node->LevelTempDB()));
  }
}

// The old way packs a sender whole or not at all: a sender left out because a later entry's lock
// height has passed takes back what its earlier contract wrote.
TEST(PackageRunner, OldPackingTakesBackTheWritesOfASenderItLeavesOut) {
  for (bool keptOutFirst : {true, false}) {
    SCOPED_TRACE(keptOutFirst);
    Node a;
    auto first = a.Call(3, kLight), late = a.Call(3, kLight, 2, 1), other = a.Call(4, kLight);
    auto keptOut = [&] {
      a.Queue(first);
      a.Queue(late);
    };
    if (keptOutFirst) keptOut();
    a.Queue(other);
    if (!keptOutFirst) keptOut();
    auto [slot, prev] = a.next();
    ASSERT_TRUE(slot && prev);
    PackageResult r =
        a.pool().Package_Old(nullptr, {}, prev->Height + 1, {}, slot->CreateBlockTime);
    EXPECT_EQ(r.ids, std::vector<std::string>{other->GetHash()});
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
