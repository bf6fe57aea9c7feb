/*
 * Stores wallet history items in LevelDB under increasing ids and indexes transaction ids by
 * account, with a counter per address. Adding an item first updates the account index, then
 * assigns an id and writes the encoded item; readers walk back from the newest id. One mutex
 * guards the counters, the fork number, the account cache and the batch of held writes. A thread
 * may call HoldWrites, add items, then call WriteHeld to send its queued writes together. The
 * counters live in memory, and the snapshot methods save and restore them.
 */
#include "wuzo_chain/mining/accounting/tx_history.h"

#include <cctype>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/leveldb/leveldb.h"
#include "wuzo_chain/protos/history_item.rec.h"
#include "wuzo_chain/protos/snapshot_balancehistory.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

namespace {

// The sign is lost here, so callers must keep negative ids away from the keys built from this.
std::string MagnitudeHistory(const BigInt& v) {
  auto b = v.Abs().Bytes();
  return std::string(b.begin(), b.end());
}

std::string AddrBytesHistory(const AddressCoin& a) {
  return std::string(utils::Bytes2string(a.Bytes()));
}

AddressCoin AddrHistory(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

std::string LowerHistory(std::string s) {
  // The cast matters because std::tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The do/while wrapper makes the macro one statement, so it can be the body of an if without
// braces. Without a logger the message is dropped.
#define HISTORY_WARN(...)                                        \
  do {                                                           \
    if (auto* l = quellnet::engine::Log()) l->Warn(__VA_ARGS__); \
  } while (0)

}  // namespace

Result<std::string> HistoryItem::Proto() const {
  protos::HistoryItem rec;
  if (GenerateId) rec.GenerateId = MagnitudeHistory(*GenerateId);
  rec.IsIn = IsIn;
  rec.Type = Type;
  for (const auto& a : InAddr) rec.InAddr.push_back(AddrBytesHistory(a));
  for (const auto& a : OutAddr) rec.OutAddr.push_back(AddrBytesHistory(a));
  rec.Value = Value;
  rec.Txid = Txid;
  rec.Height = Height;
  rec.Payload = Payload;
  return rec.Marshal();
}

// A null pointer gives an empty optional rather than an error; bytes that fail to decode give an
// error. A decoded item has GenerateId set even if the record was written without one.
Result<std::optional<HistoryItem>> ParseHistoryItem(const std::string* bytes) {
  if (!bytes) return std::optional<HistoryItem>();
  protos::HistoryItem rec;
  if (Error e = rec.Unmarshal(*bytes)) return Fail(e);
  HistoryItem h;
  h.GenerateId = BigInt::FromBytes(utils::String2bytes(rec.GetGenerateId()));
  h.IsIn = rec.IsIn;
  h.Type = rec.Type;
  for (const auto& a : rec.InAddr) h.InAddr.push_back(AddrHistory(a));
  for (const auto& a : rec.OutAddr) h.OutAddr.push_back(AddrHistory(a));
  h.Value = rec.Value;
  h.Txid = rec.GetTxid();
  h.Height = rec.Height;
  h.Payload = rec.GetPayload();
  return std::optional<HistoryItem>(std::move(h));
}

BalanceHistory::BalanceHistory(const TxEnv* env, TxFinder findTx, RewardContractText rewardContract)
    : env_(env), findTx_(std::move(findTx)), rewardContract_(std::move(rewardContract)) {}

// The key is the prefix, the decimal fork number, an underscore and the raw id bytes. A changed
// fork number therefore leads to a separate set of entries. ForkNo locks the mutex, so call this
// without holding it.
std::string BalanceHistory::EntryKey(const BigInt& id) const {
  std::string k(cfg::LEVELDB_Head_history_balance);
  k.append(std::to_string(ForkNo())).append("_").append(MagnitudeHistory(id));
  return k;
}

std::string BalanceHistory::AccountKey(const AddressCoin& addr) {
  return accountKeyOfText(LowerHistory(addr.B58String()));
}

std::string BalanceHistory::accountKeyOfText(std::string_view lowerText) {
  std::string k(cfg::Address_history_tx);
  k.append("_").append(lowerText);
  return k;
}

BigInt BalanceHistory::GenerateMaxId() const {
  std::lock_guard lock(mu_);
  return generateMaxId_;
}

uint64_t BalanceHistory::ForkNo() const {
  std::lock_guard lock(mu_);
  return forkNo_;
}

// Uses find rather than operator[], so asking about an unknown address returns 0 and adds no
// counter to the snapshot.
uint64_t BalanceHistory::AccountCount(const AddressCoin& addr) const {
  std::lock_guard lock(mu_);
  auto it = generateMaxIdForAccount_.find(LowerHistory(addr.B58String()));
  return it == generateMaxIdForAccount_.end() ? 0 : it->second;
}

uint64_t BalanceHistory::AccountCountOfText(std::string_view addr) const {
  std::lock_guard lock(mu_);
  auto it = generateMaxIdForAccount_.find(LowerHistory(std::string(addr)));
  return it == generateMaxIdForAccount_.end() ? 0 : it->second;
}

Error BalanceHistory::Add(const services::HistoryItem& item) { return Add(HistoryItem(item)); }

// Indexing failures are only logged, and the item is still stored. Custom transactions are indexed
// by the item's output addresses, others by the transaction looked up from its id.
Error BalanceHistory::Add(HistoryItem item) {
  if (!env_ || !env_->LevelTempDB) return Error::New("no temporary store");
  if (item.Height > 1) {
    if (item.isCustomTx) {
      for (const auto& a : item.OutAddr) {
        if (Error e = addAccountTxToDb(a, item.Txid))
          HISTORY_WARN("add vout custom tx err:%s", e.Text());
      }
    } else {
      TxRef tx = find(item.Txid);
      if (Error e = addTx(tx.get())) HISTORY_WARN("add tx err:%s", e.Text());
    }
  }
  // A mining item whose first output is the reward contract returns success here, before it takes
  // an id, so it leaves no gap in the sequence.
  if (item.Type == cfg::Wallet_tx_type_mining && !item.OutAddr.empty() && rewardContract_) {
    std::string reward = rewardContract_();
    if (!reward.empty() && item.OutAddr[0].B58String() == reward) return Error();
  }
  {
    // Every stored entry advances the counter, so no later entry takes its id.
    std::lock_guard lock(mu_);
    // With the counter at 7, an item without an id receives 7 and an item that brings 7 keeps it;
    // either way the counter becomes 8.
    if (!item.GenerateId) {
      item.GenerateId = generateMaxId_;
      generateMaxId_ = generateMaxId_ + 1;
    } else if (*item.GenerateId == generateMaxId_) {
      generateMaxId_ = generateMaxId_ + 1;
    }
  }
  auto bytes = item.Proto();
  if (!bytes) return bytes.error();
  return setEntry(EntryKey(*item.GenerateId), std::move(*bytes));
}

// The pointer is used after the mutex is released, so no other thread may start a new hold while
// the owner is still adding.
BalanceHistory::Held* BalanceHistory::heldByMe() {
  std::lock_guard lock(mu_);
  return held_ && held_->owner == std::this_thread::get_id() ? &*held_ : nullptr;
}

Error BalanceHistory::setEntry(std::string key, std::string bytes) {
  Held* held = heldByMe();
  if (!held) return env_->LevelTempDB->Set(key, bytes);
  // What the store's write would refuse is refused when made.
  if (Error e = db::leveldb::CheckKey(key)) return e;
  if (Error e = db::leveldb::CheckValue(bytes.size())) return e;
  held->entries.push_back({std::move(key), std::move(bytes)});
  return Error();
}

Error BalanceHistory::setIndex(std::string key, std::string field, std::string_view txid) {
  Held* held = heldByMe();
  if (!held) {
    auto r = env_->LevelTempDB->HSet(key, field, txid);
    return r ? Error() : r.error();
  }
  if (Error e = db::leveldb::CheckKey(key)) return e;
  if (Error e = db::leveldb::CheckField(field)) return e;
  if (Error e = db::leveldb::CheckValue(txid.size())) return e;
  auto& w = held->index.emplace_back();
  w.Key = std::move(key);
  w.Values.push_back({std::move(field), std::string(txid)});
  return Error();
}

// Replaces any batch already held. Only writes from the calling thread are queued; other threads
// still write directly to the store.
void BalanceHistory::HoldWrites() {
  std::lock_guard lock(mu_);
  held_.emplace();
  held_->owner = std::this_thread::get_id();
}

// Without a batch owned by the calling thread this does nothing and reports success.
Error BalanceHistory::WriteHeld() {
  std::optional<Held> held;
  {
    std::lock_guard lock(mu_);
    if (!held_ || held_->owner != std::this_thread::get_id()) return Error();
    // Taking the batch out under the lock ends the hold, and the store writes then run without the
    // mutex.
    held.swap(held_);
  }
  if (!env_ || !env_->LevelTempDB) return Error::New("no temporary store");
  // Distinct keys apart from the index's, which never repeats a field: the order between the
  // two writes changes nothing that is stored.
  if (Error e = env_->LevelTempDB->MSet(held->entries)) return e;
  return env_->LevelTempDB->HKMset(held->index);
}

void BalanceHistory::SetCounting(TxRef tx) {
  std::lock_guard lock(mu_);
  counting_ = std::move(tx);
}

TxRef BalanceHistory::find(std::string_view txid) const {
  {
    std::lock_guard lock(mu_);
    // The transaction given to SetCounting is matched first, which spares the finder call. The
    // finder runs outside the mutex.
    if (counting_ && counting_->GetHash() == txid) return counting_;
  }
  return findTx_ ? findTx_(txid) : nullptr;
}

// The sender comes from the first input alone and is indexed once, so outputs returning to it are
// skipped. A failure for the sender stops the work, while one for an output is logged and the loop
// goes on.
Error BalanceHistory::addTx(TxItr* tx) {
  if (!tx) return Error::New("nil txitr");
  if (tx->GetVin().empty()) return Error::New("vin error" + utils::Hex(tx->GetHash()));
  const AddressCoin sender = tx->GetVin()[0].GetPukToAddr(*env_);
  if (Error e = addAccountTxToDb(sender, tx->GetHash())) return e;
  for (const auto& v : tx->GetVout()) {
    if (v.Address == sender) continue;
    if (Error e = addAccountTxToDb(v.Address, tx->GetHash()))
      HISTORY_WARN("add tx to db err:%s", e.Text());
  }
  return Error();
}

// Returns the account's next index and its key. Indexes start at 1: a new address has count 0,
// which is incremented before use.
std::pair<uint64_t, std::string> BalanceHistory::nextAccountIndex(const AddressCoin& addr) {
  std::string_view bytes(reinterpret_cast<const char*>(addr.Bytes().data()), addr.Bytes().size());
  {
    std::lock_guard lock(mu_);
    if (auto it = accounts_.find(bytes); it != accounts_.end()) {
      return {++*it->second.count, it->second.key};
    }
  }
  // Outside the lock: the text is the costly part.
  std::string text = LowerHistory(addr.B58String());
  std::string key = accountKeyOfText(text);
  std::lock_guard lock(mu_);
  // Clearing a full cache loses no counts, since they live in generateMaxIdForAccount_ and the
  // cache only points to them.
  if (accounts_.size() >= kAccountsKept) accounts_.clear();
  uint64_t* count = &generateMaxIdForAccount_[std::move(text)];
  // Another thread may have cached this address between the two locks. try_emplace then keeps its
  // entry, and both threads increment the same counter, so their indexes differ.
  accounts_.try_emplace(std::string(bytes), Account{key, count});
  return {++*count, std::move(key)};
}

Error BalanceHistory::addAccountTxToDb(const AddressCoin& addr, std::string_view txid) {
  if (!env_ || !env_->LevelTempDB) return Error::New("no temporary store");
  auto [index, key] = nextAccountIndex(addr);
  return setIndex(std::move(key), utils::Uint64ToBytes(index), txid);
}

// Does not check env_ or the store, so callers must. Failed reads and undecodable entries also
// come back as nullopt.
std::optional<HistoryItem> BalanceHistory::Read(const BigInt& id) const {
  auto v = env_->LevelTempDB->Get(EntryKey(id));
  // An id without a stored entry would decode as an empty one.
  if (!v || !v->has_value() || (*v)->empty()) return std::nullopt;
  auto h = ParseHistoryItem(&**v);
  if (!h || !*h) return std::nullopt;
  return std::move(**h);
}

// Walks down from start, or from the newest id. With the counter at 25 and count 0, it tries ids
// 24 to 15. Ids without an entry use up the count, so fewer items may return.
std::vector<HistoryItem> BalanceHistory::Get(const std::optional<BigInt>& start, int64_t count) {
  std::vector<HistoryItem> out;
  if (!env_ || !env_->LevelTempDB) return out;
  if (count == 0) count = 10;
  BigInt from = start ? *start : GenerateMaxId() - 1;
  for (int64_t i = 0; i < count; i++) {
    BigInt id = from - BigInt(i);
    // Keys drop the sign, so without this stop id -1 would read entry 1 again.
    if (id.Sign() < 0) break;
    if (auto h = Read(id)) out.push_back(std::move(*h));
  }
  return out;
}

std::vector<HistoryItem> BalanceHistory::GetDesc(uint64_t offset, int64_t count) {
  std::vector<HistoryItem> out;
  if (!env_ || !env_->LevelTempDB) return out;
  if (count == 0) count = 10;
  // The offset skips the newest ids: with the counter at 25, offset 5 and count 3, base is 20 and
  // the ids read are 19, 18 and 17.
  BigInt base = GenerateMaxId() - BigInt::FromUint64(offset);
  for (int64_t i = 1; i <= count; i++) {
    BigInt id = base - BigInt(i);
    if (id.Sign() < 0) break;
    if (auto h = Read(id)) out.push_back(std::move(*h));
  }
  return out;
}

Result<std::string> BalanceHistory::SnapshotSerialize() {
  protos::SnapshotBalanceHistory rec;
  {
    // All three values are copied under one lock so that they belong to the same moment; encoding
    // happens afterwards.
    std::lock_guard lock(mu_);
    rec.GenerateMaxId = MagnitudeHistory(generateMaxId_);
    rec.GenerateMaxIdForAccount = generateMaxIdForAccount_;
    rec.ForkNo = forkNo_;
  }
  return rec.Marshal();
}

Error BalanceHistory::SnapshotDeSerialize(std::string_view bytes) {
  protos::SnapshotBalanceHistory rec;
  // Decoding comes before any change, so a bad snapshot leaves the current state as it was.
  if (Error e = rec.Unmarshal(bytes)) return e;
  std::lock_guard lock(mu_);
  // Cached accounts point at counters in the map replaced on the next line, so they must be
  // dropped under the same lock.
  accounts_.clear();
  generateMaxIdForAccount_ = rec.GenerateMaxIdForAccount;
  generateMaxId_ = BigInt::FromBytes(utils::String2bytes(rec.GetGenerateMaxId()));
  forkNo_ = rec.ForkNo;
  return Error();
}

}  // namespace wuzo_chain::mining
