// The exchange on a producing network: the producers pack the matches their nodes make, and
// every match is filled although each block is counted only when the next one comes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/producing_network.h"
#include "wuzo_chain/mining/testing/token_users_testing.h"

namespace wuzo_chain::mining::testing {
namespace {

OrderBookEngine& BookOf(ChainNode& n) {
  return *std::dynamic_pointer_cast<OrderBookEngine>(n.Node().State().oBook);
}

std::string TokensOf(ChainNode& n, const std::string& token, const AddressCoin& a) {
  return ReadAmount(n.Node().LevelTempDB(), TokenNotSpendBalanceKey(token, a))->Text(10);
}

// Three witnesses produce and co-sign. In each round Alice places n sells of 1 at 1.0 and Bob one
// buy of n at 1.0: the n matches are packed by whichever producer comes next, and every node
// ends with all orders filled, the same state and no failed build.
TEST(ExchangeNetwork, EveryMatchIsFilledByTheProducers) {
  ProducingNetwork pn;
  ASSERT_FALSE(pn.Failure()) << pn.Failure().Text();
  ChainNetwork& net = *pn.net;
  ChainNode &alice = pn[1], &bob = pn[2];
  const AddressCoin b = bob.Coinbase();
  TokenUsers u;
  ASSERT_TRUE(net.Advance(std::chrono::seconds(3)));

  auto pub = u.Publish(alice.Seed(), alice.Coinbase(), 1000);
  const std::string gold = pub->GetHash();
  ASSERT_FALSE(alice.Submit(pub));
  ASSERT_FALSE(alice.Submit(u.Coins(alice.Seed(), b, 100'000)));
  ASSERT_TRUE(pn.CountedEverywhere([&](ChainNode& n) {
    auto info = FindTokenInfo(n.Node().LevelTempDB(), gold);
    return info && !info->TokenId.empty();
  }));

  std::vector<size_t> builds;
  for (int i = 0; i < 3; ++i) builds.push_back(pn.Part(i).Builds().size());
  uint64_t bought = 0;
  for (uint64_t n : {1, 10, 64}) {
    SCOPED_TRACE(n);
    std::vector<std::string> ids;
    for (uint64_t k = 0; k < n; ++k) {
      auto sell = u.Order(alice.Seed(), false, gold, 1, 1, 1.0);
      ids.push_back(sell->GetHash());
      ASSERT_FALSE(alice.Submit(sell));
    }
    auto buy = u.Order(bob.Seed(), true, gold, n, n, 1.0);
    ids.push_back(buy->GetHash());
    ASSERT_FALSE(bob.Submit(buy));
    bought += n;
    const std::string want = std::to_string(bought);
    EXPECT_TRUE(pn.CountedEverywhere([&](ChainNode& node) {
      if (TokensOf(node, gold, b) != want) return false;
      for (const std::string& id : ids) {
        if (BookOf(node).FindOrder(id)) return false;
      }
      return true;
    }));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(TokensOf(pn[i], gold, b), want) << i;
      for (const std::string& id : ids) EXPECT_FALSE(BookOf(pn[i]).FindOrder(id)) << i;
    }
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto all = pn.Part(i).Builds();
    for (size_t k = builds[i]; k < all.size(); ++k) EXPECT_FALSE(all[k].err) << all[k].err.Text();
  }
  EXPECT_TRUE(net.SameDigests());
}

}  // namespace
}  // namespace wuzo_chain::mining::testing
