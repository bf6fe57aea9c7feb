/*
 * Holds open swap offers in memory and mirrors them in the temporary store. An offer enters
 * through AddTx: checkTx runs the checks and writes the cache, the stored record and the pending
 * amount, then AddTxSignal puts it in swapTxPool and promoterPool. Counted receiver steps arrive
 * through UpdateSwapPoolStatus, which lowers the offer's Surplus and drops it when nothing is
 * left. Initialize rebuilds the same state from the store and has to run before either path. Where
 * locks nest, the order is addswaptxlock, locker, poolMu_; none of them is recursive, so a helper
 * that locks must not be called with its own lock held.
 */
#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"

#include <span>
#include <utility>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "utils/time_token.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/transaction/transaction_check.h"
#include "wuzo_chain/mining/transaction/transaction_check_queue.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/protos/tx_swap.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;
using platform::error::Wrap;

const Error ErrOutOfMemory = Error::New("out of memory");
const Error ErrTxLimited = Error::New("tx limited");
const Error ErrCacheTxExisted = Error::New("cache tx existed");
const Error ErrSwapOfferOfNothing = Error::New("swap offer of nothing");
const Error ErrSwapLockTooFarAhead = Error::New("swap lock height too far ahead");
const Error ErrSwapPoolFull = Error::New("swap pool full");

namespace {

constexpr std::string_view kTxLimitName = "handleTxLimit";
// Appears only in the log text; the decision itself comes from deps_.outOfMemory or
// CheckOutOfMemory.
constexpr int kMemoryPercentMax = 90;

quellnet::engine::LeveledLogger* LogSwap() { return quellnet::engine::Log(); }

// Joins by length, so binary ids and keys that contain zero bytes come through whole.
std::string Cat(std::string_view a, std::string_view b) {
  std::string s(a);
  s.append(b);
  return s;
}

std::string PendingKey(std::string_view tokenId, const AddressCoin& addr) {
  return Cat(Cat(cfg::DBKEY_token_addr_frozen_value, tokenId), AddrKey(addr));
}

// The offer as the pool keeps it: class, id, lock height and the promoter's terms only.
std::shared_ptr<TxSwap> OfferOf(std::string_view id, uint64_t lockHeight, const TxSwap& terms) {
  auto t = std::make_shared<TxSwap>();
  TxBase& b = t->Base();
  b.Type = cfg::Wallet_tx_type_swap;
  // The id is taken from the caller and not recomputed from the terms, so the rebuilt offer is
  // found under the key it was stored or counted with.
  b.Hash = std::string(id);
  b.LockHeight = lockHeight;
  t->TokenTxidOut = terms.TokenTxidOut;
  t->TokenTxidIn = terms.TokenTxidIn;
  t->AmountOut = terms.AmountOut;
  t->AmountIn = terms.AmountIn;
  t->LockhightPromoter = terms.LockhightPromoter;
  t->PukPromoter = terms.PukPromoter;
  t->SignPromoter = terms.SignPromoter;
  return t;
}

// HEncodeHashKey folds key and field into one store key, and only that key is committed; other
// fields under the same hash key are not part of this call.
Error CommitField(LevelDB& temp, std::string_view key, std::string_view field) {
  std::string storeKey = temp.HEncodeHashKey(key, field);
  return temp.CommitPrefix("", std::span(&storeKey, 1));
}

}  // namespace

// Tells two cases apart: a failed read returns the error, while an offer without a record gives an
// empty list.
Result<std::vector<std::string>> LoadSwapTxRecord(const LevelDB& temp,
                                                  std::string_view promoterId) {
  auto v = temp.Get(Cat(cfg::DBKEY_swap_tx, promoterId));
  if (!v) return Fail(v.error());
  std::vector<std::string> ids;
  if (!*v) return ids;
  std::string_view rest(**v);
  while (!rest.empty()) {
    // The min keeps substr and remove_prefix within the value. A stored value of 100 bytes gives
    // pieces of 40, 40 and 20.
    size_t n = std::min(rest.size(), kTxIdSize);
    ids.emplace_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  return ids;
}

// Appends by reading the whole value and saving it back, so two calls for the same promoterId must
// not overlap, or one id is lost. Ids are not compared: storing the same receiverId twice makes
// loadLinked return that step twice.
Error StoreSwapTxRecord(LevelDB& temp, std::string_view promoterId, std::string_view receiverId) {
  std::string key = Cat(cfg::DBKEY_swap_tx, promoterId);
  auto v = temp.Get(key);
  if (!v) return v.error();
  std::string value = *v ? **v : std::string();
  value.append(receiverId);
  return temp.Save(key, value);
}

nlohmann::json SwapTransaction::GetVOJSON(const TxEnv& env) const {
  SwapTransaction_V0 vo;
  if (Tx) vo.Tx = Tx->GetVOJSON(env);
  for (const auto& l : Linked) vo.Linked.push_back(l->GetVOJSON(env));
  // Sent as decimal text, so a surplus larger than a JSON reader's number type keeps all its
  // digits.
  vo.Surplus = Surplus.Text(10);
  return vo;
}

// The JSON library finds this function by argument lookup, which is what lets GetVOJSON return its
// SwapTransaction_V0 directly as json. It must stay in the same namespace as the struct.
void to_json(nlohmann::json& j, const SwapTransaction_V0& v) {
  j = nlohmann::json{{"tx", v.Tx}, {"linked", v.Linked}, {"surplus", v.Surplus}};
}

void SwapPendingTable::Add(std::string_view tokenId, const AddressCoin& addr,
                           const BigInt& amount) {
  std::lock_guard lock(mu_);
  // operator[] creates a zero entry for a new token and address pair, so the first amount needs no
  // separate case.
  BigInt& v = amounts_[PendingKey(tokenId, addr)];
  v = v + amount;
}

void SwapPendingTable::Release(std::string_view tokenId, const AddressCoin& addr,
                               const BigInt& amount) {
  std::lock_guard lock(mu_);
  auto it = amounts_.find(PendingKey(tokenId, addr));
  if (it == amounts_.end()) return;
  // Keeps entries above zero. With 100 held, releasing 40 leaves 60, while releasing 100 or 150
  // removes the entry. An unknown key is ignored.
  if (it->second <= amount) {
    amounts_.erase(it);
  } else {
    it->second = it->second - amount;
  }
}

BigInt SwapPendingTable::Amount(std::string_view tokenId, const AddressCoin& addr) {
  std::lock_guard lock(mu_);
  auto it = amounts_.find(PendingKey(tokenId, addr));
  return it == amounts_.end() ? BigInt() : it->second;
}

size_t SwapPendingTable::Size() {
  std::lock_guard lock(mu_);
  return amounts_.size();
}

TransactionSwapManager::TransactionSwapManager(SwapPoolDeps deps) : deps_(std::move(deps)) {
  // Reads deps_ and not the parameter, which has already been moved from. Without a table handed
  // in, the pool counts in one of its own.
  pending_ = deps_.pending ? deps_.pending : std::make_shared<SwapPendingTable>();
}

PendingTokenAmount TransactionSwapManager::PendingAmount() {
  // Captures the shared table and not this, so the returned function stays usable after the
  // manager is gone.
  return [p = pending_](std::string_view tokenId, const AddressCoin& addr) {
    return SaturatedUint64(p->Amount(tokenId, addr));
  };
}

uint64_t TransactionSwapManager::currentHeight() {
  // Without a chain the height is 0, which checkAndDeltxLocked takes as unknown: nothing expires
  // then.
  return deps_.chain ? deps_.chain->CurrentBlock() : 0;
}

// Undoes the AllowN charge made in checkTx. Each refusal after that charge has to call this with
// the same gas amount, or the limiter's room shrinks with every refused offer.
void TransactionSwapManager::giveBack(uint64_t gasUsed) {
  if (deps_.limiter) (void)deps_.limiter->RecoverN(std::string(kTxLimitName), gasUsed);
}

// Takes poolMu_ itself, so the caller must not hold it. The returned pointer keeps the entry alive
// even if delTx erases it meanwhile, but its Linked and Surplus may only be read or changed under
// locker.
std::shared_ptr<SwapTransaction> TransactionSwapManager::find(const std::string& promoterId) {
  std::lock_guard lock(poolMu_);
  auto it = swapTxPool.find(promoterId);
  return it == swapTxPool.end() ? nullptr : it->second;
}

Error TransactionSwapManager::AddTx(TxRef swap, int step) {
  auto tx = std::dynamic_pointer_cast<TxSwap>(swap);
  // An offer carries no receiver-side inputs: with them the pending pool and the funds test
  // would take it for a receiver step.
  if (!tx || !tx->TokenVinRecv.empty()) return cfg::ERROR_params_fail;
  // Whatever can refuse an offer happens in checkTx, including the store write. AddTxSignal then
  // only changes memory and has no failure to undo.
  if (Error e = checkTx(*tx, step)) {
    if (auto* l = LogSwap()) {
      l->Debug("TransactionSwapManager 交易验证失败 %s %s", utils::Hex(tx->GetHash()), e.Text());
    }
    return e;
  }
  AddTxSignal(tx);
  return Error();
}

Error TransactionSwapManager::checkTx(TxSwap& tx, int step) {
  const TxEnv& env = *deps_.env;
  const std::string idHex = utils::Hex(tx.GetHash());
  if (step == Swap_Step_Promoter) {
    // An offer pays nothing until a step is counted: one of nothing would only take room.
    if (tx.AmountOut.Sign() <= 0 || tx.AmountIn.Sign() <= 0) return ErrSwapOfferOfNothing;
    uint64_t h = currentHeight();
    // The first comparison protects the unsigned subtraction, which would wrap for a lock height
    // below h. At height 1,000 a lock height of 87,400 is accepted and 87,401 is refused.
    if (tx.GetLockHeight() > h && tx.GetLockHeight() - h > kSwapLockAheadMax) {
      return ErrSwapLockTooFarAhead;
    }
  }
  bool oom = deps_.outOfMemory ? deps_.outOfMemory() : CheckOutOfMemory();
  if (oom) {
    if (auto* l = LogSwap()) {
      l->Error("TransactionSwapManager AddTx:%s, CheckOutOfMemory: %d", idHex, kMemoryPercentMax);
    }
    return ErrOutOfMemory;
  }
  if (auto it = cfg::TxRateMap.find(tx.Class()); it != cfg::TxRateMap.end()) {
    (void)utils::GetTimeToken(it->second.N, true);
  }
  auto gas = GetTxGasUsed(env, tx);
  if (!gas) {
    if (auto* l = LogSwap()) {
      l->Error("TransactionSwapManager AddTx:%s, check GasUsed Error: %s", idHex,
               gas.error().Text());
    }
    return Wrap("check gas used", gas.error());
  }
  tx.SetGasUsed(*gas);
  const std::string limitName(kTxLimitName);
  // From here on the gas is charged to the limiter, so later refusals go through giveBack; an
  // admitted offer keeps its charge. A pool without a limiter refuses every offer here.
  if (!deps_.limiter || !deps_.limiter->AllowN(limitName, *gas)) {
    if (auto* l = LogSwap()) {
      uint64_t used = deps_.limiter ? deps_.limiter->Len(limitName) : 0;
      uint64_t left = deps_.limiter ? deps_.limiter->Surplus(limitName) : 0;
      l->Error("TransactionSwapManager AddTx:%s, 当前限流器 使用：%d 剩余：%d 交易gasUsed:%d",
               idHex, used, left, *gas);
    }
    return ErrTxLimited;
  }
  // The pool keys an offer by its id: one that is not the digest of the signed terms would let
  // the same offer in again under another name.
  Error sign = tx.CheckSignStep(env, step);
  // An Error tests true when it holds a failure, so this comparison runs only after the signature
  // check has passed.
  if (!sign && step == Swap_Step_Promoter && tx.GetHash() != tx.buildHashPromoter()) {
    sign = cfg::ERROR_sign_fail;
  }
  if (sign) {
    if (auto* l = LogSwap()) {
      l->Error("TransactionSwapManager AddTx:%s, Failed to verify transaction signature %s", idHex,
               sign.Text());
    }
    giveBack(*gas);
    return Wrap("sign", sign);
  }

  // Held to the end of the function, so that no second offer can run its duplicate and funds
  // checks between this one's checks and its pending entry. Signature checks stay outside and can
  // run in parallel.
  std::lock_guard admit(addswaptxlock);
  const std::string cacheKey = Cat(cfg::DBKEY_Block_tx, tx.GetHash());
  bool seen = deps_.cache && deps_.cache->Exists(cacheKey);
  if (!seen && step == Swap_Step_Promoter) {
    // The cache starts empty at every start while the pool is rebuilt: an offer it holds must
    // not come in again and start over with its whole amount.
    std::shared_lock r(locker);
    seen = promoterPool.contains(tx.GetHash());
  }
  if (!seen && deps_.state && step == Swap_Step_Promoter) {
    // An offer that its counted steps have taken in full left the pool; it stays seen.
    auto taken = SwapTakenAmount(env, *deps_.state, tx);
    // A failed lookup counts as seen, so an offer whose taken amount is unknown is refused. For an
    // AmountOut of 100, a taken amount of 100 or more refuses it as well.
    seen = !taken || (taken->Sign() > 0 && *taken >= tx.AmountOut);
  }
  if (seen) {
    giveBack(*gas);
    if (auto* l = LogSwap()) {
      l->Error("TransactionSwapManager AddTx:%s, TxCheckCond.WaitCheck,check cache is exist 65",
               idHex);
    }
    return ErrCacheTxExisted;
  }
  if (step == Swap_Step_Promoter) {
    // Has to come before the cache and store writes: a refusal for lack of room then has only the
    // gas charge to undo.
    if (Error e = roomFor(tx)) {
      giveBack(*gas);
      return e;
    }
  }
  auto bytes = tx.Proto();
  if (!bytes) {
    if (auto* l = LogSwap()) {
      l->Error("TransactionSwapManager AddTx:%s, tx proto fail:%s", idHex, bytes.error().Text());
    }
    giveBack(*gas);
    return Wrap("proto", bytes.error());
  }
  // Funds before the cache: a refused offer must leave nothing behind.
  if (auto ctrl = GetTransactionCtrl(tx.Class(), env.Registry)) {
    if (Error e = ctrl->CheckMultiplePayments(tx)) {
      giveBack(*gas);
      return e;
    }
  }
  // Records whether this call made the cache entry. A refused Set is only logged and does not stop
  // the admission, but the rollback below must not delete an entry that something else put there.
  bool cached = false;
  if (deps_.cache) {
    cached = deps_.cache->Set(cacheKey, std::any(*bytes));
    if (!cached) {
      if (auto* l = LogSwap()) l->Warn("TransactionManager AddTx:%s, cache set existed", idHex);
    }
  }
  if (Error e = storeProm(tx)) {
    if (auto* l = LogSwap()) l->Error("TransactionSwapManager AddTx storeProm:%s", e.Text());
    if (cached) (void)deps_.cache->GetAndDel(cacheKey);
    giveBack(*gas);
    return e;
  }
  // Put up under the admission lock, so that the next offer's funds test sees it.
  pending_->Add(tx.TokenTxidOut, tx.PromoterAddr(env), tx.AmountOut);
  std::lock_guard lock(poolMu_);
  // Marks the pending amount as put up by this pool; checkAndDeltxLocked releases nothing for an
  // id without this mark. An offer that InitSwap builds from a counted step gets none.
  ownPending_.insert(tx.GetHash());
  return Error();
}

Error TransactionSwapManager::roomFor(const TxSwap& tx) {
  // Exclusive although the first test only reads, because the sweep below erases offers. That is
  // also why it calls checkAndDeltxLocked and not CheckAndDeltx, which would lock again.
  std::unique_lock w(locker);
  auto full = [&] {
    auto it = perPromoter_.find(tx.PukPromoter);
    // Tested before the new offer is added, hence the >=. With a bound of 64, a promoter holding
    // 63 offers may add one, and one holding 64 triggers the sweep.
    return promoterPool.size() >= deps_.maxOffers ||
           (it != perPromoter_.end() && it->second >= deps_.maxPerPromoter);
  };
  if (!full()) return Error();
  // The ids are copied first because delTx erases from promoterPool, which would invalidate the
  // iterator of a loop running over the map itself.
  std::vector<std::string> ids;
  ids.reserve(promoterPool.size());
  for (const auto& [id, offer] : promoterPool) ids.push_back(id);
  for (const std::string& id : ids) checkAndDeltxLocked(id, CheckSwap_Lockheight);
  return full() ? ErrSwapPoolFull : Error();
}

// Writes just the fields that initializeDB reads back to rebuild the offer. A term added to
// OfferOf must be added here and there too, or it is lost at a restart.
Error TransactionSwapManager::storeProm(TxSwap& tx) {
  if (!deps_.env->LevelTempDB) return cfg::ERROR_params_fail;
  protos::TxSwap rec;
  protos::TxBase& b = rec.TxBase.emplace();
  b.Hash = tx.GetHash();
  b.Type = cfg::Wallet_tx_type_swap;
  b.LockHeight = tx.GetLockHeight();
  rec.TokenTxidOut = tx.TokenTxidOut;
  rec.TokenTxidIn = tx.TokenTxidIn;
  rec.AmountOut = AmountBytes(tx.AmountOut);
  rec.AmountIn = AmountBytes(tx.AmountIn);
  rec.LockhightPromoter = tx.LockhightPromoter;
  rec.PukPromoter = tx.PukPromoter;
  rec.SignPromoter = tx.SignPromoter;
  return db::SaveSwapTxProm(*deps_.env->LevelTempDB, cfg::DBKEY_swap_tx_pool, rec);
}

bool TransactionSwapManager::AddTxSignal(std::shared_ptr<TxSwap> tx) {
  auto entry = std::make_shared<SwapTransaction>();
  entry->Tx = tx;
  // Starts at the whole amount; steps already counted must be taken off afterwards with addLinked,
  // as InitSwap and initializeDB do.
  entry->Surplus = tx->AmountOut;
  const std::string id = tx->GetHash();
  std::unique_lock w(locker);
  {
    std::lock_guard lock(poolMu_);
    swapTxPool[id] = std::move(entry);
  }
  // Counts the promoter only when the id is new, so that perPromoter_ matches the entries in
  // promoterPool and the single decrement in delTx balances it.
  if (promoterPool.emplace(id, tx).second) perPromoter_[tx->PukPromoter]++;
  // Goes up with each call, rebuilt offers included, and delTx does not lower it: it tells how
  // many were added, not how many are held.
  count.fetch_add(1);
  return true;
}

std::vector<std::shared_ptr<TxSwap>> TransactionSwapManager::loadLinked(
    const std::string& promoterId) {
  std::vector<std::shared_ptr<TxSwap>> out;
  if (!deps_.env->LevelTempDB || !deps_.state) return out;
  auto ids = mining::LoadSwapTxRecord(*deps_.env->LevelTempDB, promoterId);
  if (!ids) return out;
  for (const std::string& id : *ids) {
    // A step that cannot be loaded, or is of another class, is skipped: the rebuild goes on.
    auto tx = LoadTxBase(*deps_.env, *deps_.state, id);
    if (!tx) continue;
    if (auto s = std::dynamic_pointer_cast<TxSwap>(*tx)) out.push_back(std::move(s));
  }
  return out;
}

void TransactionSwapManager::InitSwap(const std::string& promoterId, TxSwap& recv) {
  // An offer already held must keep its entry: adding it again would empty Linked and set Surplus
  // back to the full AmountOut.
  if (find(promoterId)) return;
  // The receiver step carries the promoter's terms, so an offer this node never admitted can be
  // built from it.
  AddTxSignal(OfferOf(promoterId, recv.GetLockHeight(), recv));
  addLinked(promoterId, loadLinked(promoterId));
}

void TransactionSwapManager::addLinked(const std::string& promoterId,
                                       const std::vector<std::shared_ptr<TxSwap>>& recv) {
  std::unique_lock w(locker);
  auto entry = find(promoterId);
  if (!entry) return;
  for (const auto& r : recv) {
    entry->Linked.push_back(r);
    // Each step passed in is taken off without a check for repeats, so callers must hand over a
    // step once. From an AmountOut of 100, steps of 30 and 80 leave 70 and then -10.
    entry->Surplus = entry->Surplus - r->CalcDstAmount();
  }
}

void TransactionSwapManager::UpdateSwapPoolStatus(const std::string& promoterId,
                                                  std::shared_ptr<TxSwap> recv) {
  // Must run before the record is extended: for an offer not yet held it loads the recorded steps,
  // and with recv already among them addLinked below would take it off twice.
  InitSwap(promoterId, *recv);
  // A failed write is logged and the step still counts in memory; a later rebuild from the record
  // would not know of it.
  if (Error e = StoreSwapTxRecord(promoterId, recv->GetHash())) {
    if (auto* l = LogSwap()) l->Error("记录swap交易链失败：%s", e.Text());
  }
  addLinked(promoterId, {recv});
  // Locked only now, since InitSwap and addLinked take locker themselves.
  std::unique_lock w(locker);
  checkAndDeltxLocked(promoterId, CheckSwap_Surplus);
}

void TransactionSwapManager::CheckAndDeltx(const std::string& promoterId, int bits) {
  std::unique_lock w(locker);
  checkAndDeltxLocked(promoterId, bits);
}

// The caller holds locker exclusively and does not hold poolMu_. The bits may be combined, and an
// id the pool does not hold is ignored.
void TransactionSwapManager::checkAndDeltxLocked(const std::string& promoterId, int bits) {
  auto entry = find(promoterId);
  if (!entry) return;
  if ((bits & CheckSwap_Surplus) && !entry->isSurplus()) delTx(promoterId);
  if (bits & CheckSwap_Lockheight) {
    uint64_t h = currentHeight();
    // An offer is still good at its lock height: with 100 it stays at height 100 and goes at 101.
    if (h != 0 && entry->Tx->GetLockHeight() < h) {
      bool owned;
      {
        std::lock_guard lock(poolMu_);
        // Read before delTx, which erases the mark.
        owned = ownPending_.contains(promoterId);
      }
      delTx(promoterId);
      // Only what is left of this offer, and only when this pool put it up: other offers of
      // the promoter keep theirs.
      if (owned && entry->isSurplus()) {
        pending_->Release(entry->Tx->TokenTxidOut, entry->Tx->PromoterAddr(*deps_.env),
                          entry->Surplus);
      }
    }
  }
}

// Needs locker held exclusively, for promoterPool and perPromoter_, and poolMu_ free, because it
// is taken here.
void TransactionSwapManager::delTx(const std::string& promoterId) {
  {
    std::lock_guard lock(poolMu_);
    swapTxPool.erase(promoterId);
    ownPending_.erase(promoterId);
  }
  if (auto it = promoterPool.find(promoterId); it != promoterPool.end()) {
    auto n = perPromoter_.find(it->second->PukPromoter);
    // A promoter's counter goes with its last offer, so the map holds no zero entries. It has to
    // run before the erase below, which would invalidate the iterator that gives the promoter key.
    if (n != perPromoter_.end() && --n->second == 0) perPromoter_.erase(n);
    promoterPool.erase(it);
  }
  // Its duplicate entry goes with it; the swap record keeps a taken offer from coming back.
  if (deps_.cache) (void)deps_.cache->GetAndDel(Cat(cfg::DBKEY_Block_tx, promoterId));
  if (!deps_.env->LevelTempDB) return;
  std::string field = promoterId;
  // A failed delete does not bring the offer back into memory. A record left behind is judged
  // again by initializeDB at the next start.
  if (auto r = deps_.env->LevelTempDB->HDel(cfg::DBKEY_swap_tx_pool, std::span(&field, 1)); !r) {
    if (auto* l = LogSwap()) {
      l->Error("TransactionSwapManager delTx error:%s %s", utils::Hex(promoterId),
               r.error().Text());
    }
  }
}

Error TransactionSwapManager::StoreSwapTxRecord(const std::string& promoterId,
                                                const std::string& receiverId) {
  if (!deps_.env->LevelTempDB) return cfg::ERROR_params_fail;
  // The mining:: qualifier is needed: inside the class the bare name finds this member and hides
  // the free function.
  return mining::StoreSwapTxRecord(*deps_.env->LevelTempDB, promoterId, receiverId);
}

Result<std::vector<std::string>> TransactionSwapManager::LoadSwapTxRecord(
    const std::string& promoterId) {
  if (!deps_.env->LevelTempDB) return std::vector<std::string>();
  return mining::LoadSwapTxRecord(*deps_.env->LevelTempDB, promoterId);
}

std::vector<SwapTransaction> TransactionSwapManager::GetSwapPool(int) {
  std::shared_lock r(locker);
  // Both locks are needed: poolMu_ keeps the map steady and the shared locker keeps each entry's
  // Linked and Surplus steady while they are copied. The copies still share their TxSwap objects
  // with the pool.
  std::lock_guard lock(poolMu_);
  std::vector<SwapTransaction> out;
  out.reserve(swapTxPool.size());
  for (const auto& [id, e] : swapTxPool) out.push_back(*e);
  return out;
}

std::shared_ptr<TxSwap> TransactionSwapManager::GetSwapTx(const std::string& id, int step) {
  // Only offers are held by id, so a query for another step finds nothing.
  if (step != Swap_Step_Promoter) return nullptr;
  std::shared_lock r(locker);
  auto it = promoterPool.find(id);
  return it == promoterPool.end() ? nullptr : it->second;
}

std::optional<SwapTransaction> TransactionSwapManager::GetSwapSwapTransaction(
    const std::string& id) {
  std::shared_lock r(locker);
  auto e = find(id);
  if (!e) return std::nullopt;
  // Copied while the shared lock is held, so a step being counted cannot show up half applied, in
  // Linked but not yet in Surplus.
  return *e;
}

// The order matters: initializeFrozen puts up what initializeDB has loaded. A second run, or one
// after an admission, would add the same pending amounts again.
void TransactionSwapManager::Initialize() {
  initializeDB();
  initializeFrozen();
}

void TransactionSwapManager::initializeDB() {
  LevelDB* temp = deps_.env->LevelTempDB;
  if (!temp) return;
  const uint64_t h = currentHeight();
  for (const protos::TxSwap& rec : db::LoadSwapTxPromPool(*temp, cfg::DBKEY_swap_tx_pool)) {
    if (!rec.TxBase) continue;
    const std::string id = rec.TxBase->GetHash();
    const uint64_t lockHeight = rec.TxBase->LockHeight;
    // The same limit as in checkAndDeltxLocked: at height 500 a record with lock height 499 is
    // removed and one with 500 is kept.
    bool gone = lockHeight < h;
    if (!gone) {
      TxSwap terms;
      terms.TokenTxidOut = rec.GetTokenTxidOut();
      terms.TokenTxidIn = rec.GetTokenTxidIn();
      terms.AmountOut = AmountFromBytes(rec.GetAmountOut());
      terms.AmountIn = AmountFromBytes(rec.GetAmountIn());
      terms.LockhightPromoter = rec.LockhightPromoter;
      terms.PukPromoter = rec.GetPukPromoter();
      terms.SignPromoter = rec.GetSignPromoter();
      AddTxSignal(OfferOf(id, lockHeight, terms));
      addLinked(id, loadLinked(id));
      if (auto e = find(id); e && !e->isSurplus()) {
        // find has already let go of poolMu_ by the time it returns, so taking it here does not
        // deadlock.
        std::lock_guard lock(poolMu_);
        swapTxPool.erase(id);
        gone = true;
      }
    }
    // Passed over for good: kept, it would be read and skipped at every start.
    if (gone) {
      std::string field = id;
      if (temp->HDel(cfg::DBKEY_swap_tx_pool, std::span(&field, 1))) {
        (void)CommitField(*temp, cfg::DBKEY_swap_tx_pool, id);
      }
    }
  }
}

void TransactionSwapManager::initializeFrozen() {
  std::lock_guard lock(poolMu_);
  for (const auto& [id, e] : swapTxPool) {
    // Puts up the Surplus and not AmountOut: an offer of 100 with a counted step of 30 holds 70.
    // The mark below lets its later expiry release the amount. poolMu_ is held during the call, so
    // a pending table must not call back into this pool.
    pending_->Add(e->Tx->TokenTxidOut, e->Tx->PromoterAddr(*deps_.env), e->Surplus);
    ownPending_.insert(id);
  }
}

TransactionSwapManager* ChainSwapPool(const TxEnv& env) {
  Chain* c = MiningChain(env);
  if (!c || !c->transactionSwapManager) return nullptr;
  // Gives null as well when the chain holds another implementation of the interface. The chain
  // keeps ownership, so the pointer must not outlive it.
  return dynamic_cast<TransactionSwapManager*>(c->transactionSwapManager.get());
}

namespace {

// The pending pool's token table, so that the balance queries and the pool's own funds tests
// see what open offers and steps hold.
class PoolPendingTokens final : public SwapPendingTokens {
 public:
  explicit PoolPendingTokens(std::shared_ptr<TransactionManager> pool) : pool_(std::move(pool)) {}
  void Add(std::string_view tokenId, const AddressCoin& addr, const BigInt& amount) override {
    pool_->GetUnpackedTransaction().AddTokenAmounts({{std::string(tokenId), addr, amount}});
  }
  void Release(std::string_view tokenId, const AddressCoin& addr, const BigInt& amount) override {
    pool_->GetUnpackedTransaction().ReleaseTokenAmounts({{std::string(tokenId), addr, amount}});
  }
  BigInt Amount(std::string_view tokenId, const AddressCoin& addr) override {
    return pool_->GetUnpackedTransaction().PendingTokenAmount(tokenId, addr);
  }

 private:
  // Shared ownership keeps the transaction manager alive for as long as the swap pool can still
  // add or release amounts.
  std::shared_ptr<TransactionManager> pool_;
};

}  // namespace

std::shared_ptr<TransactionSwapManager> AttachSwapPool(Chain& chain, SwapPoolDeps deps) {
  // Set before the pool is built, because Initialize needs the chain's height to tell expired
  // records from open ones.
  deps.chain = &chain;
  // A table given by the caller wins. If the chain's manager is not a TransactionManager, pending
  // stays null and the constructor makes the pool's own table.
  if (!deps.pending) {
    if (auto pool = std::dynamic_pointer_cast<TransactionManager>(chain.TransactionManager)) {
      deps.pending = std::make_shared<PoolPendingTokens>(std::move(pool));
    }
  }
  auto pool = std::make_shared<TransactionSwapManager>(std::move(deps));
  chain.transactionSwapManager = pool;
  pool->Initialize();
  return pool;
}

Error ReceiveMulticastSwap(CheckQueue& queue, const std::string& content) {
  auto tx = ParseSwapProto(content);
  if (!tx) return tx.error();
  (void)queue.Put(*tx);
  // Success means that the content was decoded and handed to the queue, not that the offer was
  // admitted; what Put returned is not passed on.
  return Error();
}

}  // namespace wuzo_chain::mining
