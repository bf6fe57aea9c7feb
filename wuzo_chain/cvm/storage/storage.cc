/*
 * Serves contract state from the node's stores and writes it back. A read or change goes through
 * getObj, which loads an address once into cacheObj_; a change also puts the key in upObj_ and an
 * entry on journal_. RevertToSnapshot pops entries newest first, while Commit writes the objects
 * named in upObj_ and clears the journal. A stored object that does not decode sets err_, after
 * which the object reads that return a Result fail and Commit refuses. A snapshot number is a
 * journal length, so one taken before a Commit must not be used after it.
 */
#include "wuzo_chain/cvm/storage/storage.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "keystore/v2/coin_address/address_coin.h"
#include "quellnet/engine/log.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm::storage {

namespace cu = common::cvmutils;
namespace cfg = wuzo_chain::config;

const Error ErrBadStateObject = Error::New("stored state object does not decode");

namespace {

constexpr int kCommitWriters = 10;

// This text form keys the in-memory maps and sets. The stores are keyed by a prefix and the raw
// bytes instead, so the two must not be mixed.
std::string Text(const AddressCoin& a) { return a.B58String(); }

std::string Raw(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

std::string Key(std::string_view prefix, const AddressCoin& a) {
  std::string k(prefix);
  k += Raw(a);
  return k;
}

// Borrows s: the span is valid only while the string lives and is not changed.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Minimal big-endian bytes, empty for 0.
std::string MinimalBE(uint64_t v) {
  std::string out;
  // Takes the low byte first and puts each later one in front: 0x1234 yields 34, then 12 34.
  for (; v != 0; v >>= 8) out.insert(out.begin(), static_cast<char>(v & 0xff));
  return out;
}

Int FromU64(uint64_t v) { return Int::FromWords({v, 0, 0, 0}); }

// Keeps the last 32 bytes of longer input, so a 33-byte value loses its first byte. Empty input
// reads as 0, which is how MinimalBE writes 0.
Int FromBE(std::string_view b) {
  return cu::BytesDataToCVMIntHash(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())
                                       .last(std::min<size_t>(b.size(), 32)));
}

// The object without its slots and code, for the journal.
StateObject Scalars(const StateObject& o) {
  StateObject c;
  c.Address = o.Address;
  c.Balance = o.Balance;
  c.BalanceChange = o.BalanceChange;
  c.Nonce = o.Nonce;
  c.NonceChange = o.NonceChange;
  c.Suicide = o.Suicide;
  return c;
}

// Leaves slots and code alone. Assigning the whole saved object would wipe them, since Scalars
// does not copy either.
void RestoreScalars(StateObject& o, StateObject&& s) {
  o.Address = std::move(s.Address);
  o.Balance = s.Balance;
  o.BalanceChange = s.BalanceChange;
  o.Nonce = s.Nonce;
  o.NonceChange = s.NonceChange;
  o.Suicide = s.Suicide;
}

}  // namespace

std::optional<StateObject> ObjectCache::Get(const std::string& addrText) const {
  std::lock_guard l(mu_);
  auto it = objs_.find(addrText);
  if (it == objs_.end()) return std::nullopt;
  // Copied while the lock is still held, so a Put or Refresh on another thread cannot alter it
  // midway.
  return it->second;
}

void ObjectCache::Put(const std::string& addrText, const StateObject& obj) {
  std::lock_guard l(mu_);
  objs_[addrText] = obj;
}

void ObjectCache::Refresh(const std::string& addrText, const StateObject& obj) {
  std::lock_guard l(mu_);
  auto it = objs_.find(addrText);
  if (it != objs_.end()) it->second = obj;
}

size_t ObjectCache::Size() const {
  std::lock_guard l(mu_);
  return objs_.size();
}

std::unique_ptr<Storage> Storage::NewStorage(const Env& env) {
  return std::make_unique<Storage>(env);
}

std::unique_ptr<Storage> Storage::NewStorageWithCache(const Env& env, ObjectCache& globalCacheObj,
                                                      std::span<const AddressCoin> addresses) {
  auto s = std::make_unique<Storage>(env);
  for (const AddressCoin& a : addresses) {
    const std::string text = Text(a);
    if (std::optional<StateObject> cached = globalCacheObj.Get(text)) {
      // The cache may lag behind credits other passes made to the stores.
      cached->Balance = db::GetNotSpendBalance(*env.dbTemp, a).second;
      cached->Nonce = s->getNonce(a).first;
      // Placed directly, not through getObj: there is no mark in upObj_, so Commit passes this
      // object over until something changes it.
      s->cacheObj_[text] = std::move(*cached);
      break;
    }
    StateObject& o = s->getObj(a);
    if (s->err_) break;
    globalCacheObj.Put(text, o);
  }
  // Nothing made before the first run is undone by it.
  s->journal_.clear();
  return s;
}

// An entry with an empty value counts as not stored. *stored stays true when decoding fails, so
// getObj does not mark the blank object for writing.
StateObject Storage::loadObj(const AddressCoin& address, bool* stored) {
  StateObject o;
  auto v = env_.dbTemp->Get(Key(cfg::DBKEY_CONTRACT_OBJECT, address));
  *stored = v && v->has_value() && !(*v)->empty();
  if (*stored) {
    if (Error e = o.Unmarshal(std::string_view(**v)); e) {
      // Keeps the first failure; later ones do not replace it.
      if (!err_) err_ = platform::error::Wrap(address.B58String(), ErrBadStateObject);
      o = StateObject();
    }
    // The store's balance and nonce win over the copies inside the encoded object, because both
    // have keys of their own that can be written without it.
    o.Balance = db::GetNotSpendBalance(*env_.dbTemp, address).second;
    o.Nonce = getNonce(address).first;
    return o;
  }
  o.Address = Raw(address);
  o.Balance = db::GetNotSpendBalance(*env_.dbTemp, address).second;
  // Both flags are set so that Commit writes a balance and a nonce entry for a new address even if
  // nobody changes them.
  o.BalanceChange = true;
  o.Nonce = getNonce(address).first;
  o.NonceChange = true;
  return o;
}

// The reference stays good while other addresses are loaded, since unordered_map does not move its
// elements, but a revert that undoes the load ends it.
StateObject& Storage::getObj(const AddressCoin& address) {
  const std::string key = Text(address);
  auto it = cacheObj_.find(key);
  if (it != cacheObj_.end()) return it->second;
  bool stored = false;
  StateObject o = loadObj(address, &stored);
  // A stored object already marked destroyed was counted by the Commit that stored it, so it is
  // noted here to keep a later Commit from counting it again.
  if (stored && o.Suicide) destroyCounted_.insert(key);
  const bool wasUp = upObj_.count(key) != 0;
  journal_.push_back(Undo{key, wasUp, std::nullopt, true, false, {}, {}, false, {}, {}});
  // Reading an address with no stored object is enough to have Commit create one.
  if (!stored) upObj_.insert(key);
  return cacheObj_.emplace(key, std::move(o)).first->second;
}

// A first touch leaves two journal entries: the load from getObj, then the scalars. Undone in
// reverse, the scalars go back first and then the object is dropped. The entry must be pushed
// before the caller changes a field, or it would save the new value.
StateObject& Storage::touch(const AddressCoin& address) {
  StateObject& o = getObj(address);
  const std::string key = Text(address);
  journal_.push_back(
      Undo{key, upObj_.count(key) != 0, Scalars(o), false, false, {}, {}, false, {}, {}});
  upObj_.insert(key);
  return o;
}

// A missing entry is nonce 0 without an error; a failed read is also 0, but with the error beside
// it.
std::pair<uint64_t, Error> Storage::getNonce(const AddressCoin& address) const {
  auto v = env_.dbTemp->Get(Key(cfg::DBKEY_addr_nonce, address));
  if (!v) return {0, v.error()};
  if (!v->has_value()) return {0, {}};
  return {FromBE(**v).Reduced()[0], {}};
}

void Storage::setNonce(const AddressCoin& address, uint64_t nonce) {
  StateObject& o = touch(address);
  o.Nonce = nonce;
  o.NonceChange = true;
}

std::optional<StateObject> Storage::GetCacheObj(const AddressCoin& address) const {
  auto it = cacheObj_.find(Text(address));
  if (it == cacheObj_.end()) return std::nullopt;
  return it->second;
}

// Adds value to the balance, it does not set it. An address not yet loaded is skipped, as its
// first load takes the balance from the store.
void Storage::UpdateCacheObjBalance(const AddressCoin& address, const Int& value) {
  if (cacheObj_.count(Text(address)) == 0) return;
  balanceOp(address, value, true);
}

// Works in the wide Int and stores the lowest 64-bit word: 100 less 40 leaves 60. Whether the
// funds suffice is not tested here; callers ask CanTransfer first.
void Storage::balanceOp(const AddressCoin& addr, const Int& value, bool add) {
  StateObject& o = touch(addr);
  Int b = FromU64(o.Balance);
  if (add) {
    b.Add(value);
  } else {
    b.Sub(value);
  }
  o.Balance = b.Reduced()[0];
  o.BalanceChange = true;
}

void Storage::AddBalance(const AddressCoin& addr, const Int& value) {
  balanceOp(addr, value, true);
}

void Storage::SubBalance(const AddressCoin& addr, const Int& value) {
  balanceOp(addr, value, false);
}

void Storage::Refund(const AddressCoin& address, uint64_t gasLeft) {
  AddBalance(address, FromU64(gasLeft));
}

bool Storage::CanTransfer(const AddressCoin& from, const AddressCoin&, const Int& amount) {
  // Compares the full width of amount, so 2^64 is refused and not cut to 0. An amount equal to the
  // balance passes.
  return !FromU64(getObj(from).Balance).LT(amount);
}

Result<Int> Storage::GetBalance(const AddressCoin& addr) {
  // The read comes before the err_ test because loading is what may set err_. Once set, err_ also
  // fails reads of other addresses.
  const uint64_t b = getObj(addr).Balance;
  if (err_) return std::unexpected(err_);
  return FromU64(b);
}

Result<Int> Storage::GetBlockHash(const Int& number) {
  // The key ends in the decimal height, so block 9 is the prefix followed by "9". A height with no
  // entry gives 0, not an error.
  const int64_t h = static_cast<int64_t>(number.Reduced()[0]);
  auto v = env_.db->Get(std::string(cfg::BlockHeight) + std::to_string(h));
  if (!v) return std::unexpected(v.error());
  if (!v->has_value() || (*v)->empty()) return Int();
  return FromBE(**v);
}

Result<vm::environment::SharedCode> Storage::GetCode(const AddressCoin& addr) {
  const StateObject& o = getObj(addr);
  if (err_) return std::unexpected(err_);
  // Takes effect as soon as Suicide is called, before any Commit. GetCodeHash and GetCodeSize do
  // not make this test and still answer.
  if (o.Suicide) return std::unexpected(Error::New("contract  suicided"));
  auto [it, fresh] = codeRefs_.try_emplace(Text(addr));
  // The bytes are copied on the first request; later ones hand out the same buffer until SetCode
  // or a revert changes the entry in codeRefs_.
  if (fresh) it->second = std::vector<uint8_t>(o.GetCode().begin(), o.GetCode().end());
  return it->second;
}

Result<Int> Storage::GetCodeHash(const AddressCoin& addr) {
  const StateObject& o = getObj(addr);
  if (err_) return std::unexpected(err_);
  return FromBE(o.GetCodeHash());
}

Result<Int> Storage::GetCodeSize(const AddressCoin& addr) {
  const StateObject& o = getObj(addr);
  if (err_) return std::unexpected(err_);
  return FromU64(o.GetCode().size());
}

Result<Int> Storage::Load(const AddressCoin& addr, const std::string& slotKey) {
  const StateObject& o = getObj(addr);
  if (err_) return std::unexpected(err_);
  auto it = o.CacheStorage.find(slotKey);
  if (it == o.CacheStorage.end()) return Int();
  return FromBE(it->second);
}

void Storage::Store(const AddressCoin& addr, const std::string& slotKey, const Int& value) {
  StateObject& o = getObj(addr);
  const std::string key = Text(addr);
  Undo u{key,     upObj_.count(key) != 0, std::nullopt, false, true,
         slotKey, std::nullopt,           false,        {},    {}};
  // slotBefore stays absent for a new slot, so a revert erases it and does not leave a zero
  // behind.
  if (auto it = o.CacheStorage.find(slotKey); it != o.CacheStorage.end()) u.slotBefore = it->second;
  journal_.push_back(std::move(u));
  upObj_.insert(key);
  o.CacheStorage[slotKey] = value.AsStringKey();
}

void Storage::SetCode(const AddressCoin& addr, const vm::environment::SharedCode& code) {
  StateObject& o = touch(addr);
  const std::string key = Text(addr);
  // wasUp is true because touch has just marked the key; touch's own entry, undone after this one,
  // holds the earlier mark. The old code and hash are moved into the journal, not copied, so
  // o.Code must be assigned again below.
  Undo u{key,
         true,
         std::nullopt,
         false,
         false,
         {},
         {},
         true,
         std::move(o.Code),
         std::move(o.CodeHash)};
  journal_.push_back(std::move(u));
  o.Code = std::string(code.begin(), code.end());
  const std::vector<uint8_t> h = cu::Keccak256(code);
  o.CodeHash = std::string(h.begin(), h.end());
  codeRefs_[key] = code;
}

void Storage::Suicide(const AddressCoin& addr) { touch(addr).Suicide = true; }

void Storage::RevertToSnapshot(int id) {
  // Newest first matters when one field changed twice: a slot set from 1 to 2 to 3 goes back to 2,
  // then to 1.
  while (static_cast<int>(journal_.size()) > id) {
    Undo u = std::move(journal_.back());
    journal_.pop_back();
    // Only the entry that first marked the key removes the mark, so an object changed before the
    // snapshot is still written by Commit.
    if (!u.wasUp) upObj_.erase(u.key);
    if (u.created) {
      cacheObj_.erase(u.key);
      codeRefs_.erase(u.key);
      continue;
    }
    auto it = cacheObj_.find(u.key);
    if (it == cacheObj_.end()) continue;
    if (u.code) {
      it->second.Code = std::move(u.codeBefore);
      it->second.CodeHash = std::move(u.codeHashBefore);
      // Drops the buffer of the undone code; the next GetCode builds one from the restored bytes.
      codeRefs_.erase(u.key);
    } else if (u.slot) {
      if (u.slotBefore) {
        it->second.CacheStorage[u.slotKey] = std::move(*u.slotBefore);
      } else {
        it->second.CacheStorage.erase(u.slotKey);
      }
    } else if (u.before) {
      RestoreScalars(it->second, std::move(*u.before));
    }
  }
}

AddressCoin Storage::CreateAddressV1(const AddressCoin&, const AddressCoin& address,
                                     const vm::environment::Transaction&, int32_t) {
  // With a nonce of 5 the address is built from 6, and 6 becomes the new nonce, so the next call
  // uses 7. The change is journalled: after a revert the same address comes out again.
  const uint64_t n = getObj(address).Nonce + 1;
  std::string key = Raw(address) + MinimalBE(n);
  AddressCoin out = keystore::v2::coin_address::BuildAddr_old(env_.settings->AddrPre(), Span(key));
  setNonce(address, n);
  return out;
}

AddressCoin Storage::CreateFixedAddressV1(const AddressCoin&, const AddressCoin& address,
                                          const Int& salt, const vm::environment::Transaction&,
                                          int32_t, std::span<const uint8_t> codeHash) {
  const common::Address a = cu::AddressCoinToAddress(*env_.settings, address);
  // Hashes 0xff, the 20-byte creator address, the salt and the code hash, in that order, and keeps
  // the last 20 bytes of the digest. No nonce or stored state takes part, so equal inputs give
  // equal addresses.
  std::string in(1, '\xff');
  in.append(reinterpret_cast<const char*>(a.b.data()), a.b.size());
  in += salt.AsStringKey();
  in.append(reinterpret_cast<const char*>(codeHash.data()), codeHash.size());
  const std::vector<uint8_t> h = cu::Keccak256(Span(in));
  return cu::AddressToAddressCoin(*env_.settings, std::span(h).last(20));
}

AddressCoin Storage::CreateAddress(const AddressCoin& caller,
                                   const vm::environment::Transaction& tx, int32_t addrType) {
  return CreateFixedAddress(caller, nullptr, tx, addrType);
}

AddressCoin Storage::CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                        const vm::environment::Transaction& tx, int32_t) {
  const std::string pre = env_.settings->AddrPre();
  // An empty prefix is logged, and the address is still built with it.
  if (pre.empty()) {
    if (auto* l = quellnet::engine::Log()) l->Info("设置地址前缀");
  }
  std::string key = Raw(caller);
  key.append(tx.TxHash.begin(), tx.TxHash.end());
  if (salt) key += salt->AsStringKey();
  return keystore::v2::coin_address::BuildAddr_old(pre, Span(key));
}

// Runs on several writer threads at once, so it must not change the Storage. The result tells
// whether the contract was destroyed, not whether the writes succeeded.
bool Storage::commitObject(const StateObject& obj) {
  const AddressCoin addr(std::vector<uint8_t>(obj.GetAddress().begin(), obj.GetAddress().end()));
  if (obj.BalanceChange) (void)db::SetNotSpendBalance(*env_.dbTemp, addr, obj.Balance);
  if (obj.NonceChange)
    (void)env_.dbTemp->Set(Key(cfg::DBKEY_addr_nonce, addr), MinimalBE(obj.Nonce));
  auto bytes = obj.Marshal();
  if (!bytes) {
    if (auto* l = quellnet::engine::Log()) l->Error("编码失败");
  } else if (Error e = env_.dbTemp->Set(Key(cfg::DBKEY_CONTRACT_OBJECT, addr), *bytes); e) {
    if (auto* l = quellnet::engine::Log()) {
      l->Error("保存账户对象失败 %s %s", e.Text(), addr.B58String());
    }
  }
  return obj.Suicide;
}

void Storage::Commit(ObjectCache* cache) {
  if (err_) {
    if (auto* l = quellnet::engine::Log()) l->Error("提交失败 %s", err_.Text());
    return;
  }
  // The pointers lead into cacheObj_, which must not gain or lose entries until the writers are
  // done.
  std::vector<const StateObject*> objs;
  std::vector<std::string> keys;
  for (const std::string& k : upObj_) {
    auto it = cacheObj_.find(k);
    if (it == cacheObj_.end()) continue;
    objs.push_back(&it->second);
    keys.push_back(k);
  }
  // char and not bool: vector<bool> packs neighbours into one byte, and threads writing different
  // indexes would then race.
  std::vector<char> destroyed(objs.size(), 0);
  std::atomic<size_t> next{0};
  {
    // Three objects start three threads; with none, no thread starts.
    const int n = std::min<int>(kCommitWriters, static_cast<int>(objs.size()));
    std::vector<std::jthread> writers;
    writers.reserve(n);
    for (int w = 0; w < n; ++w) {
      writers.emplace_back([&] {
        // Each next++ hands out a different index, so an object has one writer. Leaving the
        // enclosing block joins the threads, which makes destroyed complete before it is read
        // below.
        for (size_t i = next++; i < objs.size(); i = next++) destroyed[i] = commitObject(*objs[i]);
      });
    }
  }
  int64_t count = 0;
  for (size_t i = 0; i < objs.size(); ++i) {
    // insert reports true only the first time a key is added, so a second Commit does not lower
    // the count again.
    if (destroyed[i] && destroyCounted_.insert(keys[i]).second) ++count;
    if (cache) cache->Refresh(keys[i], *objs[i]);
  }
  if (count > 0) {
    // One call with the total, made after the writers have finished, so the count is not updated
    // from several threads.
    if (Error e = db::DecContractCount(*env_.db, platform::bigint::BigInt(count)); e) {
      if (auto* l = quellnet::engine::Log()) l->Error("更新合约数量失败%s", e.Text());
    }
  }
  // upObj_ is kept, so a later Commit writes these objects again.
  journal_.clear();
}

}  // namespace wuzo_chain::cvm::storage
