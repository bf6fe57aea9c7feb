/*
 * Keeps block heads and transactions in the main store, under a prefix followed by the hash or id,
 * with the node's TxCache in front of it. Reading starts at the head, whose id list then names the
 * transactions to load. Writing goes the other way: SaveBlockHead has SaveBhvoTxs commit the
 * transactions first and only then saves and commits the head. ReadStoredAhead can do part of that
 * work beforehand, and the save repeats whatever it did not deliver.
 */
#include "wuzo_chain/mining/block/block_store.h"

#include <algorithm>
#include <unordered_set>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/consensus/schedule.h"

namespace wuzo_chain::mining {

namespace {

std::string KeyStore(std::string_view prefix, std::string_view rest) {
  std::string k(prefix);
  k += rest;
  return k;
}

}  // namespace

// Goes straight to the store and neither reads nor fills the head cache. A missing value and an
// empty one give the same error, so a success holds a head that is not null.
Result<BlockHeadRef> LoadBlockHeadByHash(const db::leveldb::LevelDB& main, std::string_view hash) {
  auto v = main.Get(KeyStore(config::DBKEY_BlockHead, hash));
  if (!v) return platform::error::Fail(v.error());
  if (!*v || (*v)->empty()) return platform::error::Fail(config::ERROR_db_not_exist);
  auto head = ParseBlockHeadProto(&**v);
  if (!head) return platform::error::Fail(head.error());
  return *head;
}

Result<TxRef> LoadTxBase(const TxEnv& env, NodeState& state, std::string_view id) {
  // The class is read from the id, so an id under eight bytes cannot name a transaction and is
  // reported as not found.
  if (id.size() < 8 || !env.LevelDB) return platform::error::Fail(config::ERROR_db_not_exist);
  std::string key = KeyStore(config::DBKEY_Block_tx, id);
  // The cache is only read here; BlockLoadTxs and SaveBhvoTxs fill it.
  if (env.Settings && env.Settings->EnableCache) {
    if (auto [tx, found] = state.TxCache.FindTxInCache(key); found) return tx;
  }
  auto v = env.LevelDB->Get(key);
  if (!v) return platform::error::Fail(v.error());
  if (!*v || (*v)->empty()) return platform::error::Fail(config::ERROR_db_not_exist);
  auto tx = ParseTxBaseProto(utils::BytesToUint64(id), &**v, env.Registry);
  if (!tx) return platform::error::Fail(tx.error());
  if (!*tx) return platform::error::Fail(config::ERROR_db_not_exist);
  return *tx;
}

FoundTx FindTx(const TxEnv& env, NodeState& state, std::string_view id) {
  FoundTx out;
  auto tx = LoadTxBase(env, state, id);
  // A load error is not passed on: the caller sees a result without a transaction.
  if (!tx) return out;
  out.tx = *tx;
  if (!env.LevelTempDB) return out;
  auto hash = db::GetTxToBlockHash(*env.LevelTempDB, id);
  if (hash && *hash && !(*hash)->empty()) {
    out.state = kTxInBlock;
    out.blockHash = **hash;
    return out;
  }
  auto chain = state.forks.GetLongChain();
  // Expiry is judged only when the block lookup succeeded and found nothing; a failed lookup
  // leaves the state as it was. A lock height of 100 is still good at current block 100 and
  // expired at 101.
  if (hash && chain && out.tx->GetLockHeight() < chain->GetCurrentBlock()) out.state = kTxExpired;
  return out;
}

// The head cache is used whatever EnableCache says; that setting governs the transaction cache.
// The returned head may be shared with other readers, so copy it before changing it, as
// FlashNextblockhash does.
Result<BlockHeadRef> BlockLoad(const TxEnv& env, NodeState& state, const Block& b) {
  if (!env.LevelDB) return platform::error::Fail(config::ERROR_db_not_exist);
  std::string key = KeyStore(config::DBKEY_BlockHead, b.Id);
  if (auto [head, found] = state.TxCache.FindBlockHeadCache(key); found && head) return head;
  auto head = LoadBlockHeadByHash(*env.LevelDB, b.Id);
  if (!head) return platform::error::Fail(head.error());
  if (!*head) return platform::error::Fail(config::ERROR_db_not_exist);
  state.TxCache.AddBlockHeadCache(key, *head);
  return *head;
}

// Returns the transactions in the order of the head's ids. One that cannot be loaded fails the
// whole call, so a caller never gets a shortened list.
Result<std::pair<BlockHeadRef, std::vector<TxRef>>> BlockLoadTxs(const TxEnv& env, NodeState& state,
                                                                 const Block& b) {
  auto head = BlockLoad(env, state, b);
  if (!head) return platform::error::Fail(head.error());
  bool cache = env.Settings && env.Settings->EnableCache;
  std::vector<TxRef> txs;
  txs.reserve((*head)->Tx.size());
  for (const auto& id : (*head)->Tx) {
    std::string key = KeyStore(config::DBKEY_Block_tx, id);
    if (cache) {
      if (auto [tx, found] = state.TxCache.FindTxInCache(key); found && tx) {
        txs.push_back(tx);
        continue;
      }
    }
    auto tx = LoadTxBase(env, state, id);
    if (!tx) return platform::error::Fail(tx.error());
    if (cache) state.TxCache.AddTxInCache(key, *tx);
    txs.push_back(*tx);
  }
  return std::pair{*head, std::move(txs)};
}

Error FlashNextblockhash(const TxEnv& env, NodeState& state, const Block& b) {
  // A block without a successor has nothing to record, which counts as success.
  if (!b.NextBlock) return Error();
  auto head = BlockLoad(env, state, b);
  if (!head) return head.error();
  // A copy, so the cached head changes only through the cache's own lock.
  auto copy = std::make_shared<BlockHead>(**head);
  // The head bytes leave Nextblockhash out, so the stored head keeps its hash and its key.
  copy->Nextblockhash = b.NextBlock->Id;
  // Encoding comes before the cache and the store are touched, so a failure here leaves both as
  // they were.
  auto bytes = copy->Proto();
  if (!bytes) return bytes.error();
  std::string key = KeyStore(config::DBKEY_BlockHead, b.Id);
  state.TxCache.FlashBlockHeadCache(key, copy);
  if (auto err = env.LevelDB->Save(key, *bytes)) return err;
  // Save leaves the write pending; Commit is given just this key, so other pending writes are not
  // included.
  std::string keys[] = {key};
  return env.LevelDB->Commit(keys);
}

// Reads the head past the head cache, while the transactions may still come from the transaction
// cache through LoadTxBase. StaretBlockHash is left empty in the result.
Result<BlockHeadVORef> loadBlockForDB(const TxEnv& env, NodeState& state, std::string_view hash) {
  if (!env.LevelDB) return platform::error::Fail(config::ERROR_db_not_exist);
  auto head = LoadBlockHeadByHash(*env.LevelDB, hash);
  if (!head) return platform::error::Fail(head.error());
  if (!*head) return platform::error::Fail(config::ERROR_db_not_exist);
  auto out = std::make_shared<BlockHeadVO>();
  out->BH = *head;
  for (const auto& id : (*head)->Tx) {
    auto tx = LoadTxBase(env, state, id);
    if (!tx) return platform::error::Fail(tx.error());
    out->Txs.push_back(*tx);
  }
  return out;
}

// Only saves work for SaveBhvoTxs, so each failure returns quietly and the save does its own read.
// The entries are filled after the whole read has succeeded, never in part. Ids are taken as they
// stand; if one changes later, the key comparison in SaveBhvoTxs drops the entry.
void ReadStoredAhead(const TxEnv& env, const BlockHeadVO& bhvo, std::span<SaveAhead> ahead) {
  if (!env.LevelDB || ahead.size() != bhvo.Txs.size()) return;
  std::vector<std::string> keys;
  keys.reserve(bhvo.Txs.size());
  for (const TxRef& tx : bhvo.Txs) {
    if (!tx) return;
    keys.push_back(KeyStore(config::DBKEY_Block_tx, tx->GetHash()));
  }
  auto stored = env.LevelDB->MHas(keys);
  if (!stored) return;
  for (size_t i = 0; i < keys.size(); ++i) {
    ahead[i].key = std::move(keys[i]);
    ahead[i].stored = (*stored)[i];
  }
}

// Stores the transactions that are not stored yet, each with an empty marker under a second
// prefix. Take ids A, B, A, C with B already stored: first holds positions 0, 1 and 3, saving
// holds 0 and 2, and the batch is A, C, marker A, marker C. Keys and records are moved out of
// ahead, so the caller cannot use its entries again.
Error SaveBhvoTxs(const TxEnv& env, BlockHeadVO& bhvo, NodeState* cacheIn,
                  std::span<SaveAhead> ahead) {
  // Entries are matched to transactions by position, so a list of another length is ignored as a
  // whole.
  if (ahead.size() != bhvo.Txs.size()) ahead = {};
  const std::string_view prefix = config::DBKEY_Block_tx;
  // Written to the store in one batch, not through the overlay: they are committed at once.
  std::vector<db::leveldb::KVPair> pairs;
  std::vector<const TxRef*> saved;
  // Mostly all of them are new: a full block's pairs would otherwise grow some fifteen times.
  pairs.reserve(2 * bhvo.Txs.size());
  saved.reserve(bhvo.Txs.size());
  // The ids as the block's transactions hold them: no copy of each key for the check.
  std::unordered_set<std::string_view> batched;
  batched.reserve(bhvo.Txs.size());
  // A stored transaction stays as stored: the same id names the same bytes. One that the block
  // names twice is stored once. Which are stored is one read of those not read ahead.
  std::vector<size_t> first;
  // keys and stored run parallel to first, one entry for each distinct id.
  std::vector<std::string> keys;
  std::vector<char> stored;
  std::vector<size_t> unread;  // positions in keys
  first.reserve(bhvo.Txs.size());
  keys.reserve(bhvo.Txs.size());
  stored.reserve(bhvo.Txs.size());
  for (size_t i = 0; i < bhvo.Txs.size(); ++i) {
    TxRef& tx = bhvo.Txs[i];
    tx->BuildHash();
    const std::string& id = tx->GetHash();
    // The set holds views into the transactions, so their id strings must stay in place while this
    // loop runs.
    if (!batched.insert(id).second) continue;
    first.push_back(i);
    SaveAhead* a = ahead.empty() ? nullptr : &ahead[i];
    // An entry counts only if its key is exactly the prefix and this id, tested without building
    // the key. The size test matters: without it a longer key with the same start and end would
    // pass.
    if (a && a->stored && a->key.size() == prefix.size() + id.size() &&
        a->key.starts_with(prefix) && a->key.ends_with(id)) {
      keys.push_back(std::move(a->key));
      stored.push_back(*a->stored);
      continue;
    }
    keys.push_back(KeyStore(prefix, id));
    // A placeholder until the batched read below gives the real answer.
    stored.push_back(false);
    unread.push_back(keys.size() - 1);
  }
  if (!unread.empty()) {
    std::vector<std::string> reading;
    reading.reserve(unread.size());
    // The unread keys are moved into one list for the read and then back to their places: with
    // unread = {0, 2}, reading[1] returns to keys[2].
    for (size_t j : unread) reading.push_back(std::move(keys[j]));
    auto got = env.LevelDB->MHas(reading);
    if (!got) return got.error();
    for (size_t u = 0; u < unread.size(); ++u) {
      keys[unread[u]] = std::move(reading[u]);
      stored[unread[u]] = (*got)[u];
    }
  }
  // Encoded in block order: a failure leaves pending what a Save of each before would have.
  std::vector<size_t> saving;  // positions in first
  std::vector<std::string> bytes(first.size());
  saving.reserve(first.size());
  auto marker = [&](size_t j) {
    return KeyStore(config::DB_PRE_Tx_Not_Import, bhvo.Txs[first[j]]->GetHash());
  };
  for (size_t j = 0; j < first.size(); ++j) {
    if (stored[j]) continue;
    const size_t i = first[j];
    // A record encoded beforehand replaces the call to Proto. It is not compared with the
    // transaction, so it must have been made from the one at this position.
    if (SaveAhead* a = ahead.empty() ? nullptr : &ahead[i]; a && a->record) {
      bytes[j] = std::move(*a->record);
    } else {
      auto encoded = bhvo.Txs[i]->Proto();
      if (!encoded) {
        if (auto* log = quellnet::engine::Log())
          log->Error("tx proto error：%s", encoded.error().Text());
        // What a Save of each left: the earlier ones pending, none committed.
        for (size_t k : saving) {
          (void)env.LevelDB->Save(keys[k], bytes[k]);
          (void)env.LevelDB->Save(marker(k), std::string());
        }
        return encoded.error();
      }
      bytes[j] = std::move(*encoded);
    }
    saving.push_back(j);
  }
  if (saving.empty()) return Error();
  // Written in key order, the records' prefix before the markers': each insert into the store's
  // table then walks near the one before instead of through cold entries. The keys are distinct,
  // so the order changes nothing that is read back.
  std::sort(saving.begin(), saving.end(), [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  static_assert(config::DBKEY_Block_tx < config::DB_PRE_Tx_Not_Import);
  for (size_t j : saving) {
    pairs.push_back({std::move(keys[j]), std::move(bytes[j])});
    saved.push_back(&bhvo.Txs[first[j]]);
  }
  // Markers go after all the records, so pairs[k] and saved[k] describe the same transaction for
  // every k below saved.size(). With two saved, positions 0 and 1 are records, 2 and 3 markers.
  for (size_t j : saving) pairs.push_back({marker(j), std::string()});
  if (Error err = env.LevelDB->SaveAndCommit(pairs)) return err;
  // Filled only after the commit, so a transaction whose write failed is not cached here.
  if (cacheIn && env.Settings && env.Settings->EnableCache) {
    for (size_t k = 0; k < saved.size(); ++k) {
      cacheIn->TxCache.AddTxInCache(pairs[k].Key, *saved[k]);
    }
  }
  return Error();
}

// The result tells whether the previous head is stored, not whether this one was saved: a block
// that arrives before its parent is normally stored and gives false.
Result<bool> SaveBlockHead(const TxEnv& env, NodeState& state, BlockHeadVO& bhvo,
                           std::span<SaveAhead> ahead) {
  if (!env.LevelDB || !bhvo.BH) return platform::error::Fail(config::ERROR_db_not_exist);
  bhvo.BH->BuildBlockHash();
  // The transactions are committed before the head, so a failure here cannot leave a new head
  // without them.
  if (auto err = SaveBhvoTxs(env, bhvo, &state, ahead)) return platform::error::Fail(err);
  // A longer previous hash is answered as not stored; the transactions are already committed by
  // then, but the head is neither saved nor cached.
  if (bhvo.BH->Previousblockhash.size() > 1022) return false;
  auto prevStored = env.LevelDB->Has(KeyStore(config::DBKEY_BlockHead, bhvo.BH->Previousblockhash));
  if (!prevStored) return platform::error::Fail(prevStored.error());
  std::string key = KeyStore(config::DBKEY_BlockHead, bhvo.BH->Hash);
  auto has = env.LevelDB->Has(key);
  if (!has) return platform::error::Fail(has.error());
  // A stored head is not overwritten, because FlashNextblockhash may have added a Nextblockhash
  // that the incoming one lacks.
  if (!*has) {
    auto bytes = bhvo.BH->Proto();
    if (!bytes) return platform::error::Fail(bytes.error());
    if (auto err = env.LevelDB->Save(key, *bytes)) return platform::error::Fail(err);
  }
  state.TxCache.AddBlockHeadCache(key, bhvo.BH);
  std::string keys[] = {key};
  if (auto err = env.LevelDB->Commit(keys)) return platform::error::Fail(err);
  return *prevStored;
}

}  // namespace wuzo_chain::mining
