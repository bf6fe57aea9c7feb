/*
 * Makes or reloads block 1 and brings it into the running chain. BuildGenesisBlock packs the
 * initial balances and the signed deposits into a hashed and signed block, LoadGenesisFromStore
 * reads a stored one, and both results are meant for ImportGenesisBlock. The schedule's first
 * group has to stand before that import, which looks up the block's witness in it.
 */
#include "wuzo_chain/mining/block/genesis.h"

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

Result<TxRef> BuildGenesisDeposit(const TxEnv& env, const std::string& puk,
                                  std::span<const uint8_t> prk, uint16_t rate) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_deposit_in;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = puk;
  in.Nonce = BigInt::FromUint64(1);
  Vout& out = b.Vout.emplace_back();
  out.Value = cfg::Mining_deposit;
  out.Address = keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(puk));
  b.Vout_total = 1;
  b.LockHeight = 1;
  auto tx = std::make_shared<Tx_deposit_in>(std::move(b));
  tx->Puk = puk;
  tx->Rate = rate;
  auto sig = tx->GetSign(prk, 0);
  if (!sig) return platform::error::Fail(cfg::ERROR_sign_fail);
  tx->SetSign(0, *sig);
  // The import rebuilds this id and refuses the block if it differs, so nothing hashed may change
  // afterwards.
  tx->BuildHash();
  return TxRef(tx);
}

void MakeFirstGroup(ChainCore& c, const GenesisSettings& s) {
  if (c.chain.WitnessBackup) {
    c.chain.WitnessBackup->addWitness(c.env, s.firstWitnessPuk, s.firstWitnessDeposit);
  }
  c.wc.BuildWitnessGroup(true, false);
}

Result<BlockHeadVORef> BuildGenesisBlock(ChainCore& c, const GenesisSettings& s) {
  auto* ks = c.env.Keystore();
  auto cb = ks ? ks->GetCoinbase() : nullptr;
  // Without a keystore or coinbase, or with another key, nothing is built.
  if (!cb || std::string(cb->Puk.begin(), cb->Puk.end()) != s.firstWitnessPuk) {
    return platform::error::Fail(cfg::ERROR_not_font_witness);
  }
  TxBase rb;
  rb.Type = cfg::Wallet_tx_type_mining;
  rb.Vin_total = 1;
  rb.Vin.emplace_back().Puk = s.firstWitnessPuk;
  rb.Vout = s.initialBalances;
  rb.Vout_total = rb.Vout.size();
  rb.LockHeight = 1;
  auto reward = std::make_shared<Tx_reward>(std::move(rb));
  // The reward claims the sum of its outputs: balances of 60 and 40 give 100.
  for (const auto& o : s.initialBalances) reward->AllReward += o.Value;
  std::string pwd = c.env.Settings ? c.env.Settings->Wallet_keystore_default_pwd : std::string();
  auto [bytes, prk, puk, err] = ks->GetKeyByAddr(cb->Addr, pwd);
  if (err) return platform::error::Fail(err);
  auto sig = reward->GetSign(prk, 0);
  if (!sig) return platform::error::Fail(cfg::ERROR_sign_fail);
  reward->SetSign(0, *sig);
  reward->BuildHash();

  auto b = std::make_shared<BlockHeadVO>();
  b->BH = std::make_shared<BlockHead>();
  BlockHead& h = *b->BH;
  h.Height = 1;
  h.GroupHeight = 1;
  h.Time = s.time;
  h.Witness = cb->Addr;
  b->Txs = {reward};
  b->Txs.insert(b->Txs.end(), s.witnessDeposits.begin(), s.witnessDeposits.end());
  // The ids keep the order of Txs, because the import compares the two lists position by position.
  for (const auto& tx : b->Txs) h.Tx.push_back(tx->GetHash());
  h.NTx = h.Tx.size();
  // The root needs the finished ids and the hash needs the root; a head field changed later would
  // leave the hash stale.
  h.BuildMerkleRoot();
  h.BuildBlockHash();
  if (auto e = h.BuildSign(cb->Addr, *ks, pwd)) {
    return platform::error::Fail(e);
  }
  return b;
}

Error ImportGenesisBlock(ChainCore& c, BlockHeadVORef block1) {
  if (!block1 || !block1->BH || block1->BH->Height != 1) return cfg::ERROR_not_font_witness;
  if (c.chain.WitnessBackup) c.chain.WitnessBackup->CountWitness(c.env, block1->Txs);
  if (auto err = AddBlockOther(c, block1)) return err;
  if (auto err = CountBalanceForBlock(c.count, *block1)) return err;
  return Error();
}

Error LoadGenesisFromStore(ChainCore& c) {
  if (!c.env.LevelDB) return cfg::ERROR_db_not_exist;
  auto hash = c.env.LevelDB->Get(BlockHeightKey(1));
  if (!hash) return hash.error();
  // The height entry holds only the block's hash, hence the second read. A missing and an empty
  // entry both mean that no block 1 is stored; a failed read keeps its own error.
  if (!*hash || (*hash)->empty()) return cfg::ERROR_db_not_exist;
  auto b = loadBlockForDB(c.env, c.state, **hash);
  if (!b) return b.error();
  return ImportGenesisBlock(c, *b);
}

}  // namespace wuzo_chain::mining
