/*
 * Keeps two books from a block's transactions: which address owns each token, and how many free
 * transactions each depositor has left. The token pass writes to the temp store, logging a failed
 * step and going on to the next. The free-gas pass works on the balance manager's shared set,
 * where a transaction meets the entries and counts left by those before it.
 */
#include "wuzo_chain/mining/accounting/count_nft.h"

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// The texts stay fixed; each names its step.
void LogFail(quellnet::engine::LogFormat<std::string> f, const Error& err) {
  // Takes the result of a step directly, so an empty error has to pass without a log line.
  if (!err) return;
  if (auto* l = quellnet::engine::Log()) l->Error(f, err.Text());
}

Error SetOwner(LevelDB& temp, std::string_view id, const AddressCoin& owner) {
  return temp.Set(std::string(cfg::DBKEY_hash_key_nft_owner) + std::string(id), AddrKey(owner));
}

}  // namespace

void countNFT(CountEnv& c, BlockHeadVO& bhvo) {
  for (const TxRef& tx : bhvo.Txs) {
    if (tx && tx->Class() == cfg::Wallet_tx_type_nft) countNFTOne(c, *tx);
  }
}

void countNFTOne(CountEnv& c, TxItr& tx) {
  auto* nft = dynamic_cast<Tx_nft*>(&tx);
  LevelDB* temp = c.env.LevelTempDB;
  if (!nft || !temp) return;
  tx.BuildHash();
  // A filled NFT_ID moves that token. An empty one mints a token whose id is the transaction's own
  // hash, which is why the hash is built above.
  if (!nft->NFT_ID.empty()) {
    const std::string& id = nft->NFT_ID;
    // The old owner's entry is removed before the new one is added, so a token moved to its
    // present owner still ends up listed.
    auto owner = FindNFTOwner(*temp, id);
    if (!owner) {
      LogFail("FindNFTOwner error:%s", owner.error());
    } else if (!owner->empty()) {
      // Without a known owner there is no field to take away.
      LogFail("RemoveAddrNFT error:%s", RemoveAddrNFT(*temp, *owner, id));
    }
    LogFail("AddAddrNFT error:%s", AddAddrNFT(*temp, nft->NFT_Owner, id));
    LogFail("AddNFTOwner error:%s", SetOwner(*temp, id, nft->NFT_Owner));
    return;
  }
  const std::string& id = tx.GetHash();
  LogFail("AddAddrNFT error:%s", AddAddrNFT(*temp, nft->NFT_Owner, id));
  LogFail("AddNFTOwner error:%s", SetOwner(*temp, id, nft->NFT_Owner));
}

void countDepositFreeGas(CountEnv& c, BlockHeadVO& bhvo) {
  if (!bhvo.BH) return;
  BalanceManager& bm = *c.balance;
  LevelDB* temp = c.env.LevelTempDB;
  // Reads the live count at each call, so the check sees what earlier transactions of the block
  // used up.
  FreeGasLimit limit = [&](const AddressCoin& sender) -> std::optional<uint64_t> {
    auto e = GetFreeGasAddrInfo(bm, sender);
    if (!e) return std::nullopt;
    return e->LimitCount.load();
  };
  for (const TxRef& tx : bhvo.Txs) {
    if (!tx) continue;
    if (tx->Class() == cfg::Wallet_tx_type_deposit_free_gas) {
      if (auto* d = dynamic_cast<Tx_DepositFreeGas*>(tx.get())) {
        std::string key = AddrKey(d->DepositAddress);
        // Exactly the fixed amount opens an entry, or replaces one with a full count. Any other
        // amount takes the entry out, and the deposit is paid back only if there was one.
        if (d->Deposit == cfg::FreeGasDeposit) {
          bm.freeGasAddrSet.Store(key, std::make_shared<DepositFreeGasItem>(
                                           d->DepositAddress, d->Deposit, bhvo.BH->Height,
                                           cfg::DepositFreeGasLimitCount));
        } else if (auto e = bm.freeGasAddrSet.LoadAndDelete(key); e && *e && temp) {
          uint64_t balance = db::GetNotSpendBalance(*temp, (*e)->Owner).second;
          (void)db::SetNotSpendBalance(*temp, (*e)->Owner, balance + cfg::FreeGasDeposit);
        }
      }
    }
    if (tx->GetVin().empty() || !CheckTxFreeGas(c.env, *tx, limit).first) continue;
    const AddressCoin& sender = tx->GetVin()[0].GetPukToAddr(c.env);
    if (auto e = GetFreeGasAddrInfo(bm, sender)) {
      uint64_t n = e->LimitCount.load();
      // A failed exchange reloads n, so the next try starts from the current count. The loop ends
      // at 0, as one more step down would wrap: 1 becomes 0, and 0 stays.
      while (n > 0 && !e->LimitCount.compare_exchange_weak(n, n - 1)) {
      }
    }
  }
}

std::vector<std::shared_ptr<DepositFreeGasItem>> ListFreeGasAddrSet(BalanceManager& bm) {
  std::vector<std::shared_ptr<DepositFreeGasItem>> out;
  bm.freeGasAddrSet.Range([&](const std::string&, const std::shared_ptr<DepositFreeGasItem>& e) {
    if (e) {
      // The atomic count is read once here, so later use of the entry does not show in the copy.
      out.push_back(std::make_shared<DepositFreeGasItem>(e->Owner, e->Deposit, e->DepositHeight,
                                                         e->LimitCount.load()));
    }
    return true;
  });
  return out;
}

std::shared_ptr<DepositFreeGasItem> GetFreeGasAddrInfo(BalanceManager& bm, const AddressCoin& a) {
  auto e = bm.freeGasAddrSet.Load(AddrKey(a));
  return e ? *e : nullptr;
}

}  // namespace wuzo_chain::mining
