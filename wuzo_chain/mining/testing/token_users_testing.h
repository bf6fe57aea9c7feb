/*
 * Builds signed pay, publish and order transactions for users known by a one-byte seed. Each
 * builder has Base fill the shared fields and take the payer's next nonce, then adds its own
 * fields and signs once they are set. Publish and Order build the hash last, after the signatures
 * are in place. The nonces live in the struct, so a second TokenUsers counts from 1 again for the
 * same senders.
 */
#pragma once

// Signed coin and token transactions of test users named by their key seeds, for tests that
// trade a token between nodes or across a restart.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/testing/fake_keystore.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining::testing {

// Each sender's nonces count up in the order its transactions are built.
struct TokenUsers {
  std::map<uint8_t, uint64_t> nonces;

  // A view, not a copy: s must outlive it. Bytes(Prk(payer)) works as a call argument because the
  // temporary string lives to the end of the full expression; a stored span would dangle.
  static std::span<const uint8_t> Bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }
  static std::string Prk(uint8_t seed) {
    auto kp = KeyFromSeed(seed);
    return std::string(kp.privateKey.begin(), kp.privateKey.end());
  }
  static void Sign(TxItr& tx, uint8_t payer) {
    tx.Base().Hash.clear();
    tx.SetSign(0, *tx.GetSign(Bytes(Prk(payer)), 0));
  }

  void Base(TxItr& tx, uint64_t cls, uint8_t payer) {
    TxBase& b = tx.Base();
    b.Type = cls;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = PukOf(KeyFromSeed(payer));
    // A new payer's entry starts at 0 and is raised before use, so the first nonce is 1 and the
    // next 2.
    in.Nonce = BigInt::FromUint64(++nonces[payer]);
    b.Gas = 1000;
    b.LockHeight = 400;
  }

  TxRef Coins(uint8_t from, const AddressCoin& to, uint64_t value) {
    auto t = std::make_shared<Tx_Pay>();
    Base(*t, config::Wallet_tx_type_pay, from);
    Vout& v = t->Base().Vout.emplace_back();
    v.Value = value;
    v.Address = to;
    // The count is kept by hand and must match the outputs added above.
    t->Base().Vout_total = 1;
    EXPECT_TRUE(SignTx(*t, KeyFromSeed(from)));
    return t;
  }
  // A token "Gold" whose whole supply goes to the owner's address.
  std::shared_ptr<TxTokenPublish> Publish(uint8_t owner, const AddressCoin& ownerAddr,
                                          uint64_t supply) {
    auto t = std::make_shared<TxTokenPublish>();
    Base(*t, config::Wallet_tx_type_token_publish, owner);
    t->Token_name = "Gold";
    t->Token_symbol = "GLD";
    t->Token_supply = BigInt::FromUint64(supply);
    t->Token_accuracy = 8;
    t->Token_Vout_total = 1;
    Vout& v = t->Token_Vout.emplace_back();
    v.Value = supply;
    v.Address = ownerAddr;
    Sign(*t, owner);
    t->BuildHash();
    return t;
  }
  // The price is not derived from a and b, so the caller keeps them in step, as with a = 100, b =
  // 150 and price = 1.5.
  std::shared_ptr<TxTokenNewOrder> Order(uint8_t owner, bool buy, const std::string& token,
                                         uint64_t a, uint64_t b, double price) {
    auto t = std::make_shared<TxTokenNewOrder>();
    Base(*t, config::Wallet_tx_type_token_new_order, owner);
    t->TokenAID = token;
    t->TokenAAmount = BigInt::FromUint64(a);
    t->TokenBAmount = BigInt::FromUint64(b);
    t->Price = price;
    t->Buy = buy;
    t->TokenVin.Puk = PukOf(KeyFromSeed(owner));
    Sign(*t, owner);
    // The token input carries a signature of its own by the same key, set before BuildHash.
    t->TokenVin.Sign = *t->GetTokenSign(Bytes(Prk(owner)));
    t->BuildHash();
    return t;
  }
};

}  // namespace wuzo_chain::mining::testing
