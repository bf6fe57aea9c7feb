// Supply conservation over a hand-fed chain: random pays, light-node and community deposits,
// votes, light-node withdrawals, token publishes and payments, new orders and the order book's
// matches of them, and two-step swaps, funded and not, counted through the reward
// distributions. After every counted block, what the holders hold changed by exactly what the
// block's reward paid less the gas its transactions paid, and every token's balances add up to
// its supply. A block the import refuses goes again without its bad transaction.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/bigint/bigint.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/exchange/order_book.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"
#include "wuzo_chain/protos/tx_token_order.rec.h"

namespace wuzo_chain::mining {
namespace conservation_test {

namespace cfg = wuzo_chain::config;
using platform::bigint::BigInt;
using testing::ProducerNode;
using testing::SenderKey;

constexpr uint32_t kUsers = 8;
constexpr uint64_t kFunds = 50'000'000'000'000;  // per user, set before the chain counts anything
constexpr uint32_t kPoor = kUsers;               // a user who is never funded

// What the holders of the base coin hold: spendable balances (base coin locked by buy orders
// among them), amounts frozen until a height, light-node and community deposits, votes and the
// undistributed reward pools.
BigInt Held(ProducerNode& n) {
  BigInt sum;
  auto& temp = n.node->LevelTempDB();
  for (std::string_view prefix : {cfg::DBKEY_addr_value, cfg::DBKEY_addr_frozen_value}) {
    for (const auto& [k, v] : temp.WrapLevelDBPrekeyRange(prefix)) {
      sum = sum + BigInt::FromUint64(utils::BytesToUint64(v));
    }
  }
  BalanceManager& bm = *n.chain().Balance;
  for (auto* deposits : {&bm.depositLight, &bm.depositCommunity, &bm.depositVote}) {
    deposits->Range([&](const std::string&, const DepositInfoRef& d) {
      sum = sum + BigInt::FromUint64(d->Value.load());
      return true;
    });
  }
  for (auto* pool : {&bm.witnessRewardPool, &bm.communityRewardPool, &bm.nameNetRewardPool}) {
    pool->Range([&](const std::string&, const BigInt& v) {
      sum = sum + v;
      return true;
    });
  }
  return sum;
}

BigInt TokenHeld(ProducerNode& n, const std::string& token) {
  BigInt sum;
  std::string prefix = std::string(cfg::DBKEY_token_addr_value) + token;
  for (const auto& [k, v] : n.node->LevelTempDB().WrapLevelDBPrekeyRange(prefix)) {
    sum = sum + BigInt::FromBytes(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
  }
  return sum;
}

// The chain's change of supply when the block is counted: its reward's outputs less the gas its
// other transactions pay.
BigInt Issued(const BlockHeadVO& b) {
  BigInt d;
  for (const auto& t : b.Txs) {
    if (t->Class() == cfg::Wallet_tx_type_mining) {
      for (const Vout& o : t->GetVout()) d = d + BigInt::FromUint64(o.Value);
    } else {
      d = d - BigInt::FromUint64(t->GetGas());
    }
  }
  return d;
}

class Chain700 {
 public:
  explicit Chain700(uint32_t seed) : rng_(seed) {}

  void Run(int blocks) {
    ASSERT_FALSE(n_.error) << n_.error.Text();
    ASSERT_TRUE(n_.startChain());
    witness_ = n_.addr(1);
    for (uint32_t u = 0; u < kUsers; ++u) ASSERT_FALSE(n_.fund(Addr(u), kFunds));
    expected_ = Held(n_);
    // Block 1 is counted as it is imported, before the users are funded.
    counted_ = std::max<uint64_t>(n_.chain().GetCurrentBlock(), 1);
    for (int i = 0; i < blocks; ++i) {
      Block();
      if (HasFatalFailure() || ::testing::Test::HasFailure()) return;
    }
    EXPECT_GE(n_.chain().GetCurrentBlock(), 600u) << "through the first reward distribution";
    EXPECT_GT(refused_, 0) << "the unfunded cases were tried";
    for (const char* why : {"order worth nothing", "buy lock below its value"}) {
      EXPECT_GT(unfillable_[why], 0) << why;
    }
    int cancelled = 0;
    for (const std::string& id : cancels_) {
      auto v = n_.node->LevelDB().Get(OrderKey(id));
      protos::OrderInfo rec;
      if (v && *v && !rec.Unmarshal(std::string_view(**v)) && rec.State == OrderStateCancel) {
        ++cancelled;
      }
    }
    EXPECT_GT(cancelled, 0) << "an open order was cancelled, of " << cancels_.size();
  }

 private:
  static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }

  AddressCoin Addr(uint32_t u) { return n_.addrOf(SenderKey(u)); }
  uint64_t Height() { return n_.next().second->Height + 1; }
  uint32_t User() { return std::uniform_int_distribution<uint32_t>(0, kUsers - 1)(rng_); }
  uint64_t Amount(uint64_t max) { return std::uniform_int_distribution<uint64_t>(1, max)(rng_); }

  TxBase Base(uint64_t cls, uint32_t u) {
    TxBase b;
    b.Type = cls;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = testing::PukOf(SenderKey(u));
    in.Nonce = BigInt::FromUint64(++nonce_[u]);
    b.Gas = 1000;
    b.LockHeight = Height() + 50;
    return b;
  }
  template <class T>
  std::shared_ptr<T> Sign(std::shared_ptr<T> t, uint32_t u) {
    EXPECT_TRUE(testing::SignTx(*t, SenderKey(u)));
    return t;
  }

  TxRef Pay(uint32_t from, uint64_t max, bool exact = false) {
    auto b = Base(cfg::Wallet_tx_type_pay, from);
    Vout& o = b.Vout.emplace_back();
    o.Value = exact ? max : Amount(max);
    o.Address = Addr(User());
    b.Vout_total = 1;
    return Sign(std::make_shared<Tx_Pay>(std::move(b)), from);
  }
  TxRef LightDeposit(uint32_t u) {
    auto b = Base(cfg::Wallet_tx_type_vote_in, u);
    Vout& o = b.Vout.emplace_back();
    o.Value = cfg::Mining_light_min;
    o.Address = Addr(u);
    b.Vout_total = 1;
    auto t = std::make_shared<Tx_vote_in>(std::move(b));
    t->VoteType = VOTE_TYPE_light;
    return Sign(t, u);
  }
  TxRef LightWithdraw(uint32_t u) {
    auto b = Base(cfg::Wallet_tx_type_vote_out, u);
    Vout& o = b.Vout.emplace_back();
    o.Value = cfg::Mining_light_min;
    o.Address = Addr(u);
    b.Vout_total = 1;
    auto t = std::make_shared<Tx_vote_out>(std::move(b));
    t->VoteType = VOTE_TYPE_light;
    return Sign(t, u);
  }
  // A community of the chain's witness, or a light node's vote for a community.
  TxRef VoteIn(uint32_t u, uint16_t type, const AddressCoin& vote, uint64_t value) {
    auto b = Base(cfg::Wallet_tx_type_vote_in, u);
    Vout& o = b.Vout.emplace_back();
    o.Value = value;
    o.Address = Addr(u);
    b.Vout_total = 1;
    auto t = std::make_shared<Tx_vote_in>(std::move(b));
    t->VoteType = type;
    t->Vote = vote;
    if (type == VOTE_TYPE_community) t->Rate = static_cast<uint16_t>(Amount(100));
    return Sign(t, u);
  }
  TxRef Publish(uint32_t u, uint64_t supply) {
    auto t = std::make_shared<TxTokenPublish>(Base(cfg::Wallet_tx_type_token_publish, u));
    t->Token_name = "T" + std::to_string(tokens_.size());
    t->Token_symbol = t->Token_name;
    t->Token_supply = BigInt::FromUint64(supply);
    t->Token_accuracy = 8;
    t->Token_Vout_total = 1;
    Vout& v = t->Token_Vout.emplace_back();
    v.Value = supply;
    v.Address = Addr(u);
    return Sign(t, u);
  }
  TxRef TokenPay(const std::string& token, uint32_t from, uint64_t value) {
    auto t = std::make_shared<TxTokenPay>(Base(cfg::Wallet_tx_type_token_payment, from));
    t->Token_txid = token;
    t->Token_Vin_total = 1;
    t->Token_Vin.emplace_back().Puk = testing::PukOf(SenderKey(from));
    t->Token_Vout_total = 1;
    Vout& v = t->Token_Vout.emplace_back();
    v.Value = value;
    v.Address = Addr(User());
    return Sign(t, from);
  }
  // A buy of a tokens for a × price of the base coin, or a sell of a tokens at price.
  TxRef Order(const std::string& token, uint32_t u, bool buy, uint64_t a, uint64_t price) {
    auto t = std::make_shared<TxTokenNewOrder>(Base(cfg::Wallet_tx_type_token_new_order, u));
    t->TokenAID = token;
    t->TokenAAmount = BigInt::FromUint64(a);
    t->TokenBAmount = BigInt::FromUint64(a * price);
    t->Price = static_cast<double>(price);
    t->Buy = buy;
    t->TokenVin.Puk = testing::PukOf(SenderKey(u));
    return SignOrder(t, u);
  }
  // An order that can never fill: 1 at 0.5, or a buy at 1e308 locking nothing. Refused.
  TxRef Unfillable(const std::string& token, uint32_t u) {
    auto t = std::make_shared<TxTokenNewOrder>(Base(cfg::Wallet_tx_type_token_new_order, u));
    t->TokenAID = token;
    t->TokenAAmount = BigInt(1);
    t->Buy = Amount(2) == 1;
    t->Price = 0.5;
    t->TokenBAmount = BigInt(1);
    if (t->Buy && Amount(2) == 1) {
      t->Price = 1e308;
      t->TokenBAmount = BigInt();
    }
    t->TokenVin.Puk = testing::PukOf(SenderKey(u));
    return SignOrder(t, u);
  }
  // A cancel of one of the user's orders, which may be open, filled or never counted.
  TxRef Cancel(uint32_t u) {
    auto& ids = orders_[u];
    if (ids.empty()) return nullptr;
    auto t = std::make_shared<TxTokenCancelOrder>(Base(cfg::Wallet_tx_type_token_cancel_order, u));
    t->TokenVin.Puk = testing::PukOf(SenderKey(u));
    t->OrderIDs = {ids[Amount(ids.size()) - 1]};
    cancels_.insert(t->OrderIDs[0]);
    return SignCancel(t, u);
  }
  TxRef SignCancel(std::shared_ptr<TxTokenCancelOrder> t, uint32_t u) {
    auto pk = SenderKey(u);
    t->GetHash().clear();
    t->SetSign(0, *t->GetSign(pk.privateKey, 0));
    t->TokenVin.Sign = *t->GetTokenSign(pk.privateKey);
    t->BuildHash();
    return t;
  }
  // The token input signs the bytes the base input's signature is part of.
  TxRef SignOrder(std::shared_ptr<TxTokenNewOrder> t, uint32_t u) {
    auto pk = SenderKey(u);
    t->GetHash().clear();
    t->SetSign(0, *t->GetSign(pk.privateKey, 0));
    t->TokenVin.Sign = *t->GetTokenSign(pk.privateKey);
    t->BuildHash();
    return t;
  }
  // A receiver's step of a promoter's offer of out for in.
  TxRef Swap(const std::string& out, const std::string& in, uint32_t promoter, uint32_t receiver,
             int64_t amountOut, int64_t amountIn, int64_t deal) {
    auto t = std::make_shared<TxSwap>(Base(cfg::Wallet_tx_type_swap, receiver));
    t->TokenTxidOut = out;
    t->TokenTxidIn = in;
    t->AmountOut = BigInt(amountOut);
    t->AmountIn = BigInt(amountIn);
    t->LockhightPromoter = Height() + 100;
    auto pk = SenderKey(promoter);
    t->PukPromoter = testing::PukOf(pk);
    t->SignPromoter = *t->GetSignStep(pk.privateKey, 0, Swap_Step_Promoter);
    t->AmountDeal = BigInt(deal);
    t->TokenVinRecv.emplace_back().Puk = testing::PukOf(SenderKey(receiver));
    if (out.empty()) {
      Vout& v = t->TokenVoutRecv.emplace_back();
      v.Value = t->CalcDstAmount().Uint64();
      v.Address = Addr(receiver);
    }
    return Sign(t, receiver);
  }

  // One random transaction; some are not funded.
  TxRef Random() {
    uint32_t u = User();
    bool unfunded = std::uniform_int_distribution<int>(0, 9)(rng_) == 0;
    switch (std::uniform_int_distribution<int>(0, 10)(rng_)) {
      case 0:
        return Pay(u, unfunded ? 10 * kFunds : 1'000'000);
      case 1:
        return Role(u) == 3 ? LightWithdraw(u) : LightDeposit(u);
      case 2:
        if (tokens_.size() < 3 || unfunded) return Publish(u, Amount(1'000'000'000));
        [[fallthrough]];
      case 3: {
        if (tokens_.empty()) return Pay(u, 1000);
        const std::string& tok = tokens_[Amount(tokens_.size()) - 1];
        return TokenPay(tok, u, unfunded ? 1'000'000'000'000 : Amount(1000));
      }
      case 4:  // base coin for a token, or one that is no token
        return Swap("", tokens_.empty() || unfunded ? std::string(40, 'X') : tokens_[0], User(), u,
                    unfunded ? 1000 : 100, 301, 301);
      case 5:  // a token for the base coin
        if (tokens_.empty()) return Pay(u, 1000);
        return Swap(tokens_.back(), "", User(), u, unfunded ? 1'000'000'000'000 : 100, 30,
                    unfunded ? 900'000'000'000'000 : 30);
      case 6:  // token for token, both never published when not funded
        if (tokens_.size() < 2) return Pay(u, 1000);
        return unfunded
                   ? Swap(std::string(40, 'Y'), std::string(40, 'Z'), User(), u, 1000, 300, 300)
                   : Swap(tokens_[0], tokens_[1], User(), u, 10, 10, 5);
      case 7: {  // a community of the witness; the poor user cannot pay its deposit
        auto free = UserOf(4);
        if (unfunded || !free) free = kPoor;
        if (Communities().size() >= 3) return Pay(u, 1000);
        return VoteIn(*free, VOTE_TYPE_community, witness_, cfg::Mining_vote);
      }
      case 8: {  // a light node's vote for a community, the one it voted for before if any
        auto light = UserOf(3);
        std::vector<AddressCoin> communities = Communities();
        if (!light || communities.empty()) return Pay(u, 1000);
        AddressCoin to = communities[Amount(communities.size()) - 1];
        if (auto v = n_.chain().Balance->depositVote.Load(AddrKey(Addr(*light))); v && *v) {
          to = (*v)->WitnessAddr;
        }
        return VoteIn(*light, VOTE_TYPE_vote, to, unfunded ? 10 * kFunds : Amount(1'000'000'000));
      }
      case 9: {  // a new order; the book matches the crossing ones, its matches go in a block
        if (tokens_.empty()) return Pay(u, 1000);
        bool buy = Amount(2) == 1;
        const std::string& tok = tokens_[Amount(std::min<size_t>(tokens_.size(), 2)) - 1];
        switch (Amount(6)) {
          case 1:
            return Unfillable(tok, u);
          case 2:
            if (TxRef c = Cancel(u)) return c;
            break;
          default:
            break;
        }
        if (buy) buyers_.insert(u);
        TxRef o = Order(tok, u, buy, unfunded ? 10 * kFunds : Amount(100), Amount(3));
        orders_[u].push_back(o->GetHash());
        return o;
      }
      case 10:  // all a buyer holds, its buy orders' locked coin among it
        if (buyers_.contains(u) && unfunded) {
          uint64_t all = n_.balance(Addr(u));
          return Pay(u, all > 2000 ? all - 2000 : 1, /*exact=*/true);
        }
        return Pay(u, 1000);
      default:
        return Pay(u, 1000);
    }
  }

  // The counted role of user u: 2 a community, 3 a light node, 4 none.
  int Role(uint32_t u) { return GetAddrState(n_.chain(), n_.node->Env(), Addr(u)); }
  std::optional<uint32_t> UserOf(int role) {
    std::vector<uint32_t> of;
    for (uint32_t u = 0; u < kUsers; ++u) {
      if (Role(u) == role) of.push_back(u);
    }
    if (of.empty()) return std::nullopt;
    return of[Amount(of.size()) - 1];
  }
  std::vector<AddressCoin> Communities() {
    std::vector<AddressCoin> out;
    n_.chain().Balance->depositCommunity.Range([&](const std::string&, const DepositInfoRef& d) {
      out.push_back(d->SelfAddr);
      return true;
    });
    return out;
  }

  void Block() {
    // The book's matches of the counted orders go first, as a producer puts them: without those
    // the uncounted blocks before carry.
    SwapRoom room;
    const uint64_t counted = n_.chain().GetCurrentBlock();
    for (auto it = produced_.upper_bound(counted); it != produced_.end(); ++it) {
      for (const auto& t : it->second->Txs) {
        if (auto* s = dynamic_cast<TxTokenSwapOrder*>(t.get())) {
          room.carried.insert(s->BuildSwapTxKey());
        }
      }
    }
    std::vector<TxRef> txs = n_.node->State().oBook->SwapTxPackage(room).Txs;
    int k = std::uniform_int_distribution<int>(0, 4)(rng_);
    for (int i = 0; i < k; ++i) txs.push_back(Random());
    // Refused: again without the transaction it names, the others re-signed with fresh nonces.
    for (;;) {
      auto b = n_.produce(txs);
      ASSERT_TRUE(b);
      Error err = n_.import(b);
      if (!err) {
        for (const auto& t : txs) {
          if (t->Class() == cfg::Wallet_tx_type_token_publish) tokens_.push_back(t->GetHash());
        }
        produced_[b->BH->Height] = b;
        break;
      }
      ASSERT_FALSE(txs.empty()) << err.Text();
      ++refused_;
      for (const char* why : {"order worth nothing", "buy lock below its value"}) {
        if (err.Text().find(why) != std::string::npos) ++unfillable_[why];
      }
      size_t bad = txs.size();
      for (size_t i = 0; i < txs.size(); ++i) {
        if (err.Text().find(utils::Hex(txs[i]->GetHash())) != std::string::npos) bad = i;
      }
      if (bad == txs.size()) bad = 0;  // a block-wide refusal: drop the first
      txs.erase(txs.begin() + static_cast<ptrdiff_t>(bad));
      for (auto& t : txs) {
        if (t->Class() != cfg::Wallet_tx_type_token_swap_order) t = Resigned(t);
      }
    }
    Check();
  }

  // The nonces after a refusal: the kept transactions take the next ones in order.
  TxRef Resigned(const TxRef& t) {
    uint32_t u = 0;
    while (testing::PukOf(SenderKey(u)) != t->GetVin()[0].Puk) ++u;
    nonce_[u] = 0;
    auto counted = GetAddrNonce(n_.node->LevelTempDB(), Addr(u));
    if (counted) nonce_[u] = counted->Uint64();
    for (auto& [h, b] : produced_) {
      if (h <= n_.chain().GetCurrentBlock()) continue;
      for (auto& x : b->Txs) {
        if (!x->GetVin().empty() && x->GetVin()[0].Puk == t->GetVin()[0].Puk &&
            x->Class() != cfg::Wallet_tx_type_mining) {
          nonce_[u] = std::max(nonce_[u], x->GetVin()[0].Nonce.Uint64());
        }
      }
    }
    t->GetVin()[0].Nonce = BigInt::FromUint64(++nonce_[u]);
    if (auto o = std::dynamic_pointer_cast<TxTokenNewOrder>(t)) return SignOrder(o, u);
    if (auto c = std::dynamic_pointer_cast<TxTokenCancelOrder>(t)) return SignCancel(c, u);
    EXPECT_TRUE(testing::SignTx(*t, SenderKey(u)));
    return t;
  }

  void Check() {
    ASSERT_FALSE(n_.node->State().countHalted.load()) << "counting stopped after " << counted_;
    for (uint64_t h = counted_ + 1; h <= n_.chain().GetCurrentBlock(); ++h) {
      ASSERT_TRUE(produced_.contains(h)) << h << " of " << n_.chain().GetCurrentBlock();
      expected_ = expected_ + Issued(*produced_[h]);
    }
    counted_ = std::max(counted_, n_.chain().GetCurrentBlock());
    ASSERT_EQ(Held(n_).Text(10), expected_.Text(10)) << "after counting height " << counted_;
    auto& temp = n_.node->LevelTempDB();
    for (const auto& tok : tokens_) {
      auto info = FindTokenInfo(temp, tok);
      if (!info || info->TokenId.empty()) continue;  // published but not counted yet
      ASSERT_EQ(TokenHeld(n_, tok).Text(10), info->Supply.Text(10))
          << "token " << utils::Hex(tok.substr(0, 8)) << " after height " << counted_;
    }
  }

  std::mt19937 rng_;
  ProducerNode n_;
  BigInt expected_;
  uint64_t counted_ = 0;
  int refused_ = 0;
  std::map<uint32_t, uint64_t> nonce_;
  std::set<uint32_t> buyers_;                            // users who placed a buy order
  std::map<uint32_t, std::vector<std::string>> orders_;  // the orders each user placed
  std::set<std::string> cancels_;                        // the orders a cancel named
  std::map<std::string, int> unfillable_;                // refusals of unfillable orders
  AddressCoin witness_;
  std::vector<std::string> tokens_;
  std::map<uint64_t, BlockHeadVORef> produced_;
};

// CONSERVATION_SEEDS (a count) runs more seeds than the three of every run.
TEST(Conservation, SupplyHoldsThroughSevenHundredBlocks) {
  int seeds = 3;
  if (const char* s = std::getenv("CONSERVATION_SEEDS")) seeds = std::max(1, std::atoi(s));
  for (int seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Chain700 c(static_cast<uint32_t>(seed));
    c.Run(700);
    if (::testing::Test::HasFailure()) return;
  }
}

// One key gives one address on a node made with the default settings, before and after the
// contract machine's conversions first read the prefix.
TEST(Conservation, OneKeyOneAddressUnderTheDefaultPrefix) {
  platform::clock::testing::ManualClock clock;
  auto ctx = node::NodeContext::Make(config::NodeSettingsInit{}, "/node",
                                     std::make_shared<platform::leveldb::MemEnv>(), false,
                                     {&clock, &clock});
  ASSERT_TRUE(ctx) << ctx.error().Text();
  const TxEnv& env = (*ctx)->TxEnv();
  Vin in;
  in.Puk = testing::PukOf(SenderKey(7));
  AddressCoin before = Vin(in).GetPukToAddr(env);
  auto machine = cvm::common::cvmutils::AddressCoinToAddress((*ctx)->Settings().chain, before);
  AddressCoin back = cvm::common::cvmutils::AddressToAddressCoin(
      (*ctx)->Settings().chain, std::span<const uint8_t>(machine.b.data(), machine.b.size()));
  AddressCoin after = Vin(in).GetPukToAddr(env);
  EXPECT_EQ(before, after);
  EXPECT_EQ(back, before);
  EXPECT_EQ(before.B58String().substr(0, 2), "IM");
}

}  // namespace conservation_test
}  // namespace wuzo_chain::mining
