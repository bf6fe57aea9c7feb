// Wallet, keystore and imported-key operations and saves at once: every save assembles what the
// operations published, so the last one holds every completed change. Run under ThreadSanitizer
// in a tree of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "keystore/v2/test_util.h"
#include "keystore/v2/wallet.h"

namespace keystore::v2 {
namespace {

// Six threads work on one wallet over an in-memory store: selecting, creating addresses, importing
// keys, adding keystores, deleting some of them, and saving while reading. They share the failed
// flag and, through it, report an error from whichever thread met it. Once they have ended, the
// stored bytes are parsed into a second wallet and compared with the live one, so a change missing
// from the last save shows up as a difference.
TEST(WalletConcurrencyTest, OperationsAndSavesAtOnce) {
  testing::InitOnce();
  auto store = std::make_shared<testing::MemStore>();
  Wallet w("", "IM", store);
  w.CheckHashClock = testing::SlowClock();
  w.GetPrks()->CheckHashClock = testing::SlowClock();
  ASSERT_EQ(w.AddKeystoreRand("pw").first, 0);
  auto first = w.GetKeystore(0).first;
  constexpr int kRounds = 4;

  std::atomic<bool> failed{false};
  auto check = [&failed](const utils::ERROR& e) {
    if (e.CheckFail()) failed = true;
  };
  std::atomic<int> deleted{0};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(w.Use(0, "pw").second);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(first->CreateCoinAddr("", "pw", "pw").second);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The last digit differs by round, giving four distinct keys of 64 hex digits; a repeated
      // key would not add an entry.
      std::string prk = "0x" + std::string(63, 'a') + std::to_string(i);
      check(w.GetPrks()->ImportPrk(prk, "YUX", "kp", "").second);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) check(w.AddKeystoreRand("pw").second);
  });
  threads.emplace_back([&] {
    // The adder may not have run yet, so the loop yields until a keystore other than 0 is listed.
    // No other thread deletes, so a listed index is still there.
    while (deleted < kRounds / 2) {
      for (const auto& k : w.List()) {
        if (k.Index == 0 || deleted >= kRounds / 2) continue;
        auto [list, err] = w.DeleteKeystore(k.Index, "pw");
        check(err);
        ++deleted;
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 3 * kRounds; ++i) {
      check(w.Save());
      w.CheckIntact();
      w.GetWalletAllAddrList();
      first->GetCoinAddrAll();
    }
  });
  // Destroying a jthread joins it, so the checks below see finished work.
  threads.clear();
  EXPECT_FALSE(failed);

  auto [stored, err] = ParseWallet(store->bytes());
  ASSERT_TRUE(stored) << err.Text();
  std::vector<int64_t> want, got;
  for (const auto& k : w.List()) want.push_back(k.Index);
  for (const auto& k : stored->List()) got.push_back(k.Index);
  EXPECT_EQ(got, want);
  // 1 + 4 added - 2 deleted = 3.
  EXPECT_EQ(want.size(), 1u + kRounds - kRounds / 2);
  EXPECT_EQ(stored->GetKeystore(0).first->Addrs.size(), 1u + kRounds);
  EXPECT_EQ(stored->GetPrks()->PrkList.size(), static_cast<size_t>(kRounds));
  EXPECT_TRUE(stored->CheckIntact());
  EXPECT_EQ(*stored->Proto(), store->bytes());
}

}  // namespace
}  // namespace keystore::v2
