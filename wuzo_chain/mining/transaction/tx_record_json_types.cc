// Each transaction type's own fields in the record JSON form, in field order, under the keys the
// type declares or else under the fields' names.

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/transaction/transaction_address_bind.h"
#include "wuzo_chain/mining/transaction/transaction_address_frozen.h"
#include "wuzo_chain/mining/transaction/transaction_address_transfer.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_pay.h"
#include "wuzo_chain/mining/transaction/transaction_nft.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/mining/transaction/tx_record_json_fields.h"

namespace wuzo_chain::mining::record_json {

namespace cfg = wuzo_chain::config;

namespace {

// What a type keeps only in the chain store still has its key: the type's bloom, written as it
// reads now (nothing for a transaction outside a node) and never read back into a store.
void BloomField(TxItr& tx, Fields& f) {
  // One local copy serves both directions: the Writer writes it, while the Reader fills it and it
  // is dropped on return. A "Bloom" that is not good base64 still makes the decoding fail.
  std::string bloom = tx.GetBloom();
  f.Bytes("Bloom", bloom);
}

// The getters of MultsignTx hand out references, so the Reader can fill the address and the inputs
// in place. Tx_Multsign_Addr lists its fields itself, since "r_n" stands between these two keys
// there.
void MultFields(MultsignTx& t, Fields& f) {
  f.Address("m_a", t.GetMultAddress());
  f.Inputs("m_v", t.GetMultVins());
}

// Runs fields over tx as a T; false when it is not one.
template <class T, class F>
bool With(TxItr& tx, F&& fields) {
  // The pointer cast gives null for another type, where a reference cast would throw. On null no
  // field is walked, and the false goes through TypeFields to the caller.
  auto* t = dynamic_cast<T*>(&tx);
  if (t != nullptr) fields(*t);
  return t != nullptr;
}

}  // namespace

// Chooses by the class that the transaction states and then checks its real type, because the two
// can differ: a plain TxBaseItr can be given the class of a deposit. The order of the calls within
// a case is the order of the keys in the text, which the golden test compares byte for byte. A new
// class needs a case here, one in NewOfClass and a golden line.
bool TypeFields(TxItr& tx, Fields& f) {
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_mining:
      return With<Tx_reward>(tx, [&](Tx_reward& t) {
        f.U("AllReward", t.AllReward);
        BloomField(tx, f);
      });
    case cfg::Wallet_tx_type_deposit_in:
      return With<Tx_deposit_in>(tx, [&](Tx_deposit_in& t) {
        f.Bytes("puk", t.Puk);
        // U takes the width from the member's type. This one is 16 bits wide, so 65535 is read and
        // 65536 is refused.
        f.U("rate", t.Rate);
      });
    case cfg::Wallet_tx_type_deposit_out:
      // The type adds no fields, so the cast alone decides the result; Tx_Pay below is treated the
      // same way.
      return dynamic_cast<Tx_deposit_out*>(&tx) != nullptr;
    case cfg::Wallet_tx_type_pay:
      return dynamic_cast<Tx_Pay*>(&tx) != nullptr;
    case cfg::Wallet_tx_type_vote_in:
      return With<Tx_vote_in>(tx, [&](Tx_vote_in& t) {
        f.Address("Vote", t.Vote);
        f.U("VoteType", t.VoteType);
        f.U("Rate", t.Rate);
      });
    case cfg::Wallet_tx_type_vote_out:
      return With<Tx_vote_out>(tx, [&](Tx_vote_out& t) {
        f.Address("Vote", t.Vote);
        f.U("VoteType", t.VoteType);
      });
    case cfg::Wallet_tx_type_token_publish:
      return With<TxTokenPublish>(tx, [&](TxTokenPublish& t) {
        // Text writes a plain JSON string, where Bytes would write base64. Exchanging the two
        // calls would change the form, and texts written before would fail or read back as
        // something else.
        f.Text("Token_name", t.Token_name);
        f.Text("Token_symbol", t.Token_symbol);
        f.Big("Token_supply", t.Token_supply);
        f.U("Token_accuracy", t.Token_accuracy);
        // The total is a field of its own, neither computed from the list nor compared with it.
        f.U("Token_Vout_total", t.Token_Vout_total);
        f.Outputs("Token_Vout", t.Token_Vout);
      });
    case cfg::Wallet_tx_type_token_payment:
      return With<TxTokenPay>(tx, [&](TxTokenPay& t) {
        f.Bytes("Token_txid", t.Token_txid);
        f.U("Token_Vin_total", t.Token_Vin_total);
        // Token inputs and outputs have the same inner keys as "vin" and "vot" of the common part
        // and stand beside those, not in their place.
        f.Inputs("Token_Vin", t.Token_Vin);
        f.U("Token_Vout_total", t.Token_Vout_total);
        f.Outputs("Token_Vout", t.Token_Vout);
      });
    case cfg::Wallet_tx_type_voting_reward:
      return With<Tx_Vote_Reward>(tx, [&](Tx_Vote_Reward& t) {
        f.U("StartHeight", t.StartHeight);
        f.U("EndHeight", t.EndHeight);
      });
    case cfg::Wallet_tx_type_nft:
      return With<Tx_nft>(tx, [&](Tx_nft& t) {
        f.Bytes("NFT_ID", t.NFT_ID);
        f.Address("NFT_Owner", t.NFT_Owner);
        f.Text("NFT_name", t.NFT_name);
        f.Text("NFT_symbol", t.NFT_symbol);
        f.Text("NFT_resources", t.NFT_resources);
      });
    case cfg::Wallet_tx_type_nft_exchange:
      return With<Tx_nft_exchange>(tx, [&](Tx_nft_exchange& t) {
        f.Bytes("NFT_ID_Sponsor", t.NFT_ID_Sponsor);
        f.Bytes("NFT_ID_Recipient", t.NFT_ID_Recipient);
        f.Address("NFT_Recipient_addr", t.NFT_Recipient_addr);
        // The public key and the signature are of one kind, so swapping their members would
        // survive a round trip; the sibling test checks them separately.
        f.Bytes("NFT_Recipient_puk", t.NFT_Recipient_puk);
        f.Bytes("NFT_Recipient_sign", t.NFT_Recipient_sign);
      });
    case cfg::Wallet_tx_type_nft_destroy:
      return With<Tx_nft_destroy>(tx, [&](Tx_nft_destroy& t) { f.Bytes("NFT_ID", t.NFT_ID); });
    case cfg::Wallet_tx_type_contract:
      return With<Tx_Contract>(tx, [&](Tx_Contract& t) {
        f.Text("Action", t.Action);
        // The two byte strings pass through as they are held; nothing is packed or unpacked here.
        f.Bytes("GzipSource", t.GzipSource);
        f.Bytes("GzipAbi", t.GzipAbi);
        f.U("ContractClass", t.ContractClass);
        f.U("GasPrice", t.GasPrice);
        BloomField(tx, f);
      });
    case cfg::Wallet_tx_type_swap:
      return With<TxSwap>(tx, [&](TxSwap& t) {
        f.Bytes("TokenTxidOut", t.TokenTxidOut);
        f.Bytes("TokenTxidIn", t.TokenTxidIn);
        f.Big("AmountOut", t.AmountOut);
        f.Big("AmountIn", t.AmountIn);
        f.U("LockhightPromoter", t.LockhightPromoter);
        f.Bytes("PukPromoter", t.PukPromoter);
        f.Bytes("SignPromoter", t.SignPromoter);
        // An unset amount is written as null, and null leaves the optional empty on reading, which
        // keeps "no amount" distinct from an amount of 0.
        f.OptBig("AmountDeal", t.AmountDeal);
        f.Inputs("TokenVinRecv", t.TokenVinRecv);
        f.Outputs("TokenVoutRecv", t.TokenVoutRecv);
      });
    case cfg::Wallet_tx_type_token_new_order:
      return With<TxTokenNewOrder>(tx, [&](TxTokenNewOrder& t) {
        f.Bytes("ta_id", t.TokenAID);
        f.Big("ta_a", t.TokenAAmount);
        f.Bytes("tb_id", t.TokenBID);
        f.Big("tb_a", t.TokenBAmount);
        // This is a single input, so its value is an object and not a list.
        f.Input("t_vin", t.TokenVin);
        // An integer such as 2 is accepted here as well as 2.5, while the text "2" is refused.
        f.Double("Price", t.Price);
        f.Bool("buy", t.Buy);
      });
    case cfg::Wallet_tx_type_token_swap_order:
      return With<TxTokenSwapOrder>(tx, [&](TxTokenSwapOrder& t) {
        f.Bytes("oid1", t.OrderID1);
        f.Bytes("oid2", t.OrderID2);
        // The amounts use the same keys as in a new order. They cannot clash, because one text
        // holds the fields of one type.
        f.Big("ta_a", t.TokenAAmount);
        f.Big("tb_a", t.TokenBAmount);
      });
    case cfg::Wallet_tx_type_token_cancel_order:
      return With<TxTokenCancelOrder>(tx, [&](TxTokenCancelOrder& t) {
        // A new order has its input under "t_vin". The keys are not interchangeable: "t_vin" in
        // this type would be passed over as unknown, and the input would stay empty.
        f.Input("TokenVin", t.TokenVin);
        f.BytesList("OrderIDs", t.OrderIDs);
      });
    case cfg::Wallet_tx_type_address_bind:
      return With<TxAddressBind>(tx, [&](TxAddressBind& t) {
        // The number is carried without a check of its meaning; the width of the member is its one
        // limit. The same holds for FrozenType below.
        f.U("BindType", t.BindType);
        f.Address("BindAddr", t.BindAddr);
      });
    case cfg::Wallet_tx_type_address_transfer:
      return With<TxAddressTransfer>(
          tx, [&](TxAddressTransfer& t) { f.Address("PayAddress", t.PayAddress); });
    case cfg::Wallet_tx_type_address_frozen:
      return With<TxAddressFrozen>(tx, [&](TxAddressFrozen& t) {
        f.U("FrozenType", t.FrozenType);
        f.Address("FrozenAddr", t.FrozenAddr);
      });
    case cfg::Wallet_tx_type_multsign_addr:
      return With<Tx_Multsign_Addr>(tx, [&](Tx_Multsign_Addr& t) {
        f.Address("m_a", t.MultAddress);
        f.Big("r_n", t.RandNum);
        f.Inputs("m_v", t.MultVins);
        // The member is 32 bits wide, so 4294967296 is refused. Nothing here compares the number
        // with the length of "m_v".
        f.U("mjr", t.Majority);
      });
    case cfg::Wallet_tx_type_multsign_pay:
      return With<Tx_Multsign_Pay>(tx, [&](Tx_Multsign_Pay& t) { MultFields(t, f); });
    case cfg::Wallet_tx_type_multsign_name:
      return With<Tx_Multsign_Name>(tx, [&](Tx_Multsign_Name& t) {
        MultFields(t, f);
        f.Bytes("a", t.Account);
        f.BytesList("n", t.NetIds);
        // This hash and "amh" are read and written as given; neither is computed from its list
        // here, so a text can hold a hash that does not belong to the list.
        f.Bytes("nmh", t.NetIdsMerkleHash);
        f.AddressList("as", t.AddrCoins);
        f.Bytes("amh", t.AddrCoinsMerkleHash);
        // This value is signed and can be negative, hence Int: U goes through an unsigned integer,
        // and its reader refuses a minus sign.
        f.Int("nt", t.NameActionType);
      });
    case cfg::Wallet_tx_type_deposit_free_gas:
      return With<Tx_DepositFreeGas>(tx, [&](Tx_DepositFreeGas& t) {
        f.Address("d_a", t.DepositAddress);
        f.U("d", t.Deposit);
      });
    case cfg::Wallet_tx_type_revoke_deposit_out:
      return With<Tx_revoke_deposit_out>(tx, [&](Tx_revoke_deposit_out& t) {
        f.Bytes("puk", t.Puk);
        f.U("rate", t.Rate);
        // The first two keys are those of Tx_deposit_in; this one is what the revoking type adds.
        f.Bytes("rid", t.RevokeId);
      });
    case cfg::Wallet_tx_type_revoke_vote_out:
      // The class constant ends in "out" and the type in "in". NewOfClass has the same pair, and
      // the two places must agree.
      return With<Tx_revoke_vote_in>(tx, [&](Tx_revoke_vote_in& t) {
        f.Address("Vote", t.Vote);
        f.U("VoteType", t.VoteType);
        f.U("Rate", t.Rate);
        // The key is the full member name here, not the "rid" of the revoked deposit.
        f.Bytes("RevokeId", t.RevokeId);
      });
    default:
      return false;
  }
}

// The pairs of class and type must match those in TypeFields. DecodeRecordJSON ignores the result
// of TypeFields, so a class with different types in the two switches would decode without an error
// but with its own fields empty. EncodeRecordJSON calls this just to learn whether a class has a
// type.
TxRef NewOfClass(uint64_t cls) {
  switch (cls) {
    case cfg::Wallet_tx_type_mining:
      return std::make_shared<Tx_reward>();
    case cfg::Wallet_tx_type_deposit_in:
      return std::make_shared<Tx_deposit_in>();
    case cfg::Wallet_tx_type_deposit_out:
      return std::make_shared<Tx_deposit_out>();
    case cfg::Wallet_tx_type_pay:
      return std::make_shared<Tx_Pay>();
    case cfg::Wallet_tx_type_vote_in:
      return std::make_shared<Tx_vote_in>();
    case cfg::Wallet_tx_type_vote_out:
      return std::make_shared<Tx_vote_out>();
    case cfg::Wallet_tx_type_token_publish:
      return std::make_shared<TxTokenPublish>();
    case cfg::Wallet_tx_type_token_payment:
      return std::make_shared<TxTokenPay>();
    case cfg::Wallet_tx_type_voting_reward:
      return std::make_shared<Tx_Vote_Reward>();
    case cfg::Wallet_tx_type_nft:
      return std::make_shared<Tx_nft>();
    case cfg::Wallet_tx_type_nft_exchange:
      return std::make_shared<Tx_nft_exchange>();
    case cfg::Wallet_tx_type_nft_destroy:
      return std::make_shared<Tx_nft_destroy>();
    case cfg::Wallet_tx_type_contract:
      return std::make_shared<Tx_Contract>();
    case cfg::Wallet_tx_type_swap:
      return std::make_shared<TxSwap>();
    case cfg::Wallet_tx_type_token_new_order:
      return std::make_shared<TxTokenNewOrder>();
    case cfg::Wallet_tx_type_token_swap_order:
      return std::make_shared<TxTokenSwapOrder>();
    case cfg::Wallet_tx_type_token_cancel_order:
      return std::make_shared<TxTokenCancelOrder>();
    case cfg::Wallet_tx_type_address_bind:
      return std::make_shared<TxAddressBind>();
    case cfg::Wallet_tx_type_address_transfer:
      return std::make_shared<TxAddressTransfer>();
    case cfg::Wallet_tx_type_address_frozen:
      return std::make_shared<TxAddressFrozen>();
    case cfg::Wallet_tx_type_multsign_addr:
      return std::make_shared<Tx_Multsign_Addr>();
    case cfg::Wallet_tx_type_multsign_pay:
      return std::make_shared<Tx_Multsign_Pay>();
    case cfg::Wallet_tx_type_multsign_name:
      return std::make_shared<Tx_Multsign_Name>();
    case cfg::Wallet_tx_type_deposit_free_gas:
      return std::make_shared<Tx_DepositFreeGas>();
    case cfg::Wallet_tx_type_revoke_deposit_out:
      return std::make_shared<Tx_revoke_deposit_out>();
    case cfg::Wallet_tx_type_revoke_vote_out:
      return std::make_shared<Tx_revoke_vote_in>();
    default:
      // Both callers turn null into ErrUnknownTransactionType. A text without "t" ends here too,
      // with class 0.
      return nullptr;
  }
}

}  // namespace wuzo_chain::mining::record_json
