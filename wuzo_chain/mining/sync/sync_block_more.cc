/*
 * Brings a node up to its neighbours' height by asking them for blocks and handing each one to the
 * import. SyncBlockHead drives a pass: it takes the newest counted block from the schedule,
 * fetches it through FetchBlock, lets deepCycleSyncBlockMore walk forward from it, and then
 * imports the unconfirmed blocks. The peer table travels through all these calls and is lowered
 * where a peer fails. On this path Relink rewrites a stored head only after the import has taken
 * the block that follows it.
 */
#include "wuzo_chain/mining/sync/sync_block_more.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <set>

#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/balance_frozen.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/block_store_load.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/counting.h"
#include "wuzo_chain/mining/block/import.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/state/log.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"

namespace wuzo_chain::mining {

const Error ErrSyncNoBlockGroup = Error::New("no counted block to sync from");
const Error ErrSyncNoRun = Error::New("no neighbour served the run");

namespace {

namespace cfg = wuzo_chain::config;

constexpr Duration kHeightWait = std::chrono::seconds(20);
// Blocks asked for in one request: from height 1 the first request covers 2 to 101, the second 102
// to 201.
constexpr uint64_t kBatch = 100;

std::string KeySync(std::string_view prefix, std::string_view rest) {
  std::string k(prefix);
  k += rest;
  return k;
}

// A record a peer sent is written only under a key that is still free: stored heads and
// transactions keep their bytes.
void SaveIfAbsent(db::leveldb::LevelDB& main, const std::string& key, const std::string& bytes) {
  // A failed lookup counts like a key in use: unless the key is known to be free, nothing is
  // written.
  auto has = main.Has(key);
  if (!has || *has) return;
  (void)main.Save(key, bytes);
}

// Transactions first, so that a stored head always finds them.
Error StoreBlock(db::leveldb::LevelDB& main, BlockHeadVO& b, bool logged) {
  for (auto& tx : b.Txs) {
    tx->BuildHash();
    auto bytes = tx->Proto();
    // An encoding failure ends the call before the head is written; transactions saved in earlier
    // rounds stay.
    if (!bytes) {
      if (logged) LogError("load tx error:%s", bytes.error().Text());
      return bytes.error();
    }
    SaveIfAbsent(main, KeySync(cfg::DBKEY_Block_tx, tx->GetHash()), *bytes);
  }
  b.BH->BuildBlockHash();
  auto head = b.BH->Proto();
  if (!head) {
    if (logged) LogError("parse blockhead error:%s", head.error().Text());
    return head.error();
  }
  SaveIfAbsent(main, KeySync(cfg::DBKEY_BlockHead, b.BH->Hash), *head);
  return Error();
}

// Bytes the process holds from the operating system.
uint64_t ResidentBytes() {
  // The second field is the resident set in pages: 25600 pages of 4096 bytes give 104857600 bytes,
  // or 100 MiB. An unreadable file gives 0, which MemoryGuard takes as being below its limit.
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Despite its name, the setting is compared with the memory in use, in MiB: 512 shifted by 20 is
// 536870912 bytes. At or above it, free heap pages are handed back and the batch is held for 10
// ms, once; nothing waits for the use to fall. Zero or absent settings turn the guard off.
void MemoryGuard(SyncNode& s) {
  const uint64_t mib = s.net.Settings ? s.net.Settings->MinFreeMemory.load() : 0;
  if (mib == 0 || ResidentBytes() < (mib << 20)) return;
  malloc_trim(0);
  s.core.clock.Sleep(std::chrono::milliseconds(10));
}

// Points the stored head before b at b, once b has been imported.
Error Relink(SyncNode& s, const BlockHeadVO& b) {
  auto& main = *s.core.env.LevelDB;
  auto prev = LoadBlockHeadByHash(main, b.BH->Previousblockhash);
  if (!prev || !*prev) {
    // A lookup that works but finds no record becomes ERROR_db_not_exist; a failed lookup passes
    // on its own error.
    Error err = prev ? cfg::ERROR_db_not_exist : prev.error();
    LogError("load blockhead error:%s", err.Text());
    return err;
  }
  // The link is set on a copy, so whoever else holds the loaded head sees no change in it.
  auto copy = std::make_shared<BlockHead>(**prev);
  copy->Nextblockhash = b.BH->Hash;
  auto bytes = copy->Proto();
  if (!bytes) {
    LogError("parse blockhead error:%s", bytes.error().Text());
    return bytes.error();
  }
  std::string key = KeySync(cfg::DBKEY_BlockHead, copy->Hash);
  // The cache is given the same head as the store, so the two agree on the new link. The save
  // replaces the record on purpose, unlike SaveIfAbsent.
  s.core.state.TxCache.FlashBlockHeadCache(key, copy);
  (void)main.Save(key, *bytes);
  return Error();
}

// Whether the import took b earlier: it stores every block it places, and nothing else stores
// a downloaded run.
bool Holds(SyncNode& s, const BlockHeadVO& b) {
  // No database and a failed lookup both answer false, so the caller then treats the block as not
  // held.
  if (!s.core.env.LevelDB) return false;
  auto head = LoadBlockHeadByHash(*s.core.env.LevelDB, b.BH->Hash);
  return head && *head;
}

// Ignores a height at or below the recorded one: with 250 recorded, 200 changes nothing. Without a
// long chain it does nothing either.
void RaiseHighestMore(SyncNode& s, uint64_t height) {
  Chain& chain = s.core.chain;
  if (!s.core.state.forks.GetLongChain() || chain.HighestBlock.load() >= height) return;
  chain.HighestBlock.exchange(height);
  if (s.core.env.LevelDB) (void)db::SaveHighstBlock(*s.core.env.LevelDB, height);
}

}  // namespace

// After BuildBlockHash the head's hash must equal the one asked for, so another block sent in its
// place ends as ErrSyncWrongBlock. An answer without a block or head is a failure too.
Result<BlockHeadVORef> FetchBlock(SyncNode& s, const std::string& hash, PeerBlockInfoDESC& peers) {
  auto found = FindBlockForNeighbor(s.net, hash, peers);
  if (!found) return platform::error::Fail(found.error());
  if (!*found || !(*found)->BH) return platform::error::Fail(cfg::ERROR_chain_sysn_block_fail);
  BlockHeadVORef b = *found;
  b->BH->BuildBlockHash();
  if (b->BH->Hash != hash) return platform::error::Fail(ErrSyncWrongBlock);
  return b;
}

// The database is looked for only after the fetch, so its absence is reported once a neighbour has
// answered.
Result<BlockHeadVORef> SyncBlockFlashDB(SyncNode& s, const std::string& hash,
                                        PeerBlockInfoDESC& peers) {
  auto b = FetchBlock(s, hash, peers);
  if (!b) return b;
  if (!s.core.env.LevelDB) return platform::error::Fail(cfg::ERROR_db_not_exist);
  if (Error err = StoreBlock(*s.core.env.LevelDB, **b, false)) return platform::error::Fail(err);
  return b;
}

Error StoreFetchedBlock(SyncNode& s, BlockHeadVO& b) {
  if (!s.core.env.LevelDB) return cfg::ERROR_db_not_exist;
  return StoreBlock(*s.core.env.LevelDB, b, false);
}

// The cause of a failed request is only logged; the caller gets ErrSyncNoRun. An empty batch is an
// error as well: deepCycleSyncBlockMore would otherwise make no progress and ask for the same run
// again without end.
Result<std::vector<BlockHeadVORef>> syncBlockForDBAndNeighborMore(SyncNode& s,
                                                                  const std::string& request,
                                                                  PeerBlockInfoDESC& peers,
                                                                  RunSource* source) {
  auto batch = FindBlockForNeighborMore(s.net, request, peers, source);
  if (!batch) {
    LogError("find next block error:%s", batch.error().Text());
    return platform::error::Fail(ErrSyncNoRun);
  }
  if (batch->empty()) {
    LogError("find next block fail");
    return platform::error::Fail(cfg::ERROR_chain_sysn_block_fail);
  }
  return batch;
}

// Each round asks for a run beginning at next, imports it in order and moves cur to the last block
// taken. It ends without error when cur names no next block, and with the last failure when no
// untried successor is left. Either way the first value is the last block reached.
std::pair<BlockHeadVORef, Error> deepCycleSyncBlockMore(SyncNode& s, BlockHeadVORef start,
                                                        const std::atomic<bool>& ticked,
                                                        uint64_t /*height*/,
                                                        PeerBlockInfoDESC& peers) {
  if (!start || !start->BH || start->BH->Nextblockhash.empty()) {
    LogWarn("The next block hash of the query is empty");
    return {start, Error()};
  }
  BlockHeadVORef cur = start;
  std::string next = cur->BH->Nextblockhash;
  // Successors no peer gave a run from; the hints the peers named for the block hintsFor.
  std::set<std::string> refused;
  std::string hintsFor;
  std::deque<std::string> hints;
  Error failed;
  for (;;) {
    if (refused.contains(next)) {
      // The peers are asked for hints once per block; while cur stays the same, the remaining
      // hints are used up.
      if (hintsFor != cur->BH->Hash) {
        hintsFor = cur->BH->Hash;
        auto named = FindNextForNeighbor(s.net, hintsFor);
        hints.assign(named.begin(), named.end());
      }
      next.clear();
      // Every hint looked at leaves the list, so the search ends: with A, B, C and A refused, B
      // becomes next and C remains.
      while (!hints.empty() && next.empty()) {
        if (!refused.contains(hints.front())) next = hints.front();
        hints.pop_front();
      }
      if (next.empty()) {
        LogInfo("Error synchronizing block: %s", failed.Text());
        return {cur, failed};
      }
      LogInfo("sync tries the successor %s of %d", utils::Hex(next), cur->BH->Height);
    }
    protos::GetBlockHeadVOMoreRequest req;
    req.Height = cur->BH->Height + 1;
    req.Length = kBatch;
    req.BHash = next;
    auto bytes = req.Marshal();
    if (!bytes) {
      LogWarn("GetBlockHeadVOMoreRequest Marshal Err");
      return {cur, bytes.error()};
    }
    RunSource source;
    auto batch = syncBlockForDBAndNeighborMore(s, *bytes, peers, &source);
    if (!batch) {
      // Only a failed request marks the hash as refused. A failed import lowers the peer instead
      // and leaves the hash open to the others.
      failed = batch.error();
      refused.insert(next);
      continue;
    }
    MemoryGuard(s);
    bool refusedByImport = false;
    const BlockHeadVORef before = cur;
    for (size_t i = 0; i < batch->size(); ++i) {
      const BlockHeadVORef& b = (*batch)[i];
      // A listed hash replaces the ordinary import: testLoadBlock is given the listed blocks, cur
      // moves to the block it returns, and the rest of the batch is left.
      if (auto it = cfg::BlockHashsMap.find(utils::Hex(b->BH->Hash));
          it != cfg::BlockHashsMap.end()) {
        (void)FindRemoteCurrentHeightWithTimeout(s.net, kHeightWait);
        // The rest of the batch first, then the neighbours; nothing fetched is stored.
        auto fetch = [&s, &peers, &batch, i](const std::string& hash) -> BlockHeadVORef {
          // The search starts at i because the blocks before it have been through the import.
          for (size_t j = i; j < batch->size(); ++j) {
            if ((*batch)[j]->BH->Hash == hash) return (*batch)[j];
          }
          auto got = FetchBlock(s, hash, peers);
          return got ? *got : nullptr;
        };
        if (auto last = testLoadBlock(s.core, it->second, fetch)) cur = last;
        break;
      }
      // The wrapper is new, but the head and transactions are shared with the batch entry.
      auto vo = std::make_shared<BlockHeadVO>();
      vo->FromBroadcast = false;
      vo->BH = b->BH;
      vo->Txs = b->Txs;
      Error err = AddBlockOther(s.core, vo);
      // A slot already filled passes over only a block the node holds: another block for the
      // same slot is no repeat.
      if (err && err.Text() == ERROR_repeat_import_block.Text() && !Holds(s, *vo)) {
        // Turns the repeat into a refusal, so the branch below lowers the peer and does not step
        // over the block.
        err = ErrSyncWrongBlock;
      }
      if (err) {
        if (err.Text() == ERROR_repeat_import_block.Text()) {
          // A block already held still moves cur on, so the next request begins after it.
          cur = vo;
          continue;
        }
        LogInfo("deepCycleSyncBlock error: %s", err.Text());
        // The block is asked of the others; this peer is believed only below it.
        peers.Lower(source.servedBy, b->BH->Height - 1);
        // For a refusal at height 150 the peer now counts up to 149; the error is kept in case no
        // other peer helps.
        failed = err;
        refusedByImport = true;
        break;
      }
      cur = vo;
      // Those that could not serve a block that imports no longer count as holding it.
      if (i == 0) {
        // After a request for height 102 the failed peers drop to 101. Before the first block
        // imports, the hash asked for could be at fault and not they.
        for (const auto& f : source.failed) peers.Lower(f, req.Height - 1);
      }
      // The stored chain follows a download only where the import took it.
      if (s.core.chain.GetStartingBlock() > 1) {
        if (Error e = Relink(s, *vo)) return {cur, e};
      }
    }
    // Refused at its first block: the same successor is asked of the others.
    if (refusedByImport && cur == before) continue;
    if (cur->BH->Nextblockhash.empty()) break;
    // After a refusal at 150 with 149 taken, this asks again from 150 on.
    next = cur->BH->Nextblockhash;
  }
  RaiseHighestMore(s, cur->BH->Height);
  if (ticked.load()) {
    // The task takes its own copy of the context, since it may still run after this call returns.
    // With no starter, or one that declines, the estimate runs here.
    SyncContext net = s.net;
    if (!s.tasks || !s.tasks->Start([net](std::stop_token) { FindBlockHeight(net); })) {
      FindBlockHeight(net);
    }
  }
  return {cur, Error()};
}

// SyncBlockFinish is set only at the very end, so each earlier return leaves it as it was. The
// start block is fetched because the walk needs the next hash named in the neighbours' copy.
Error SyncBlockHead(SyncNode& s, PeerBlockInfoDESC& peers) {
  LogInfo("Start synchronizing blocks from neighbor nodes");
  auto [w, start] = GetLastBlock(s.core.wc);
  if (!start) {
    LogError("SyncBlockHead error:%s", ErrSyncNoBlockGroup.Text());
    return ErrSyncNoBlockGroup;
  }
  auto got = FetchBlock(s, start->Id, peers);
  if (!got) {
    LogError("SyncBlockHead error:%s", got.error().Text());
    return got.error();
  }
  BlockHeadVORef b = *got;
  LogInfo("Print blocks synchronized to %d %s", b->BH->Height, utils::Hex(b->BH->Hash));
  // The ticker may still run its callback after Stop: the flag outlives this call.
  auto ticked = std::make_shared<std::atomic<bool>>(false);
  auto ticker = s.core.clock.Every(std::chrono::seconds(60), [ticked] { ticked->store(true); });
  auto [last, err] = deepCycleSyncBlockMore(s, b, *ticked, 0, peers);
  // Stopped before the error is looked at, so a failed download leaves no ticker behind.
  if (ticker) ticker->Stop();
  if (err) {
    LogError("SyncBlockHead error:%s", err.Text());
    return err;
  }
  // Height 0 is excluded because one is subtracted: a download ending at 250 passes 249.
  if (last && last->BH && last->BH->Height > 0 && s.core.chain.Balance) {
    Unfrozen(s.core.env, s.core.chain.Balance->cacheTxlock, last->BH->Height - 1, last->BH->Time);
  }
  // The schedule is read again because the imports may have moved its newest counted block;
  // without one the request starts from 0.
  auto [w2, counted] = GetLastBlock(s.core.wc);
  auto unconfirmed = GetUnconfirmedBlockForNeighbor(s.net, counted ? counted->Height : 0, peers);
  if (!unconfirmed) {
    LogError("GetUnconfirmedBlockForNeighbor error:%s", unconfirmed.error().Text());
    return unconfirmed.error();
  }
  // One block that fails to import does not stop the others or undo the download.
  for (auto& u : *unconfirmed) {
    LogInfo("Import GetUnconfirmedBlockForNeighbor height:%d", u->BH->Height);
    u->FromBroadcast = false;
    (void)AddBlockOther(s.core, u);
  }
  s.core.chain.SyncBlockFinish.store(true);
  LogInfo("Sync block complete");
  return Error();
}

}  // namespace wuzo_chain::mining
