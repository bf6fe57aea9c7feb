/*
 * Stands between a running frame and the external store. Slot and balance changes are recorded in
 * the result caches and passed on at once, so undoing them in the store is a matter for its
 * snapshots, not for this class. Slot reads look in the result cache first; code, code sizes, code
 * hashes and block hashes have read caches of their own. Per-address entries share the text key
 * made by Key, and slots and block numbers are keyed by SlotKey. Renew returns all these caches to
 * their starting state before the frame is used again.
 */
#include "wuzo_chain/cvm/vm/storage/storage.h"

#include "wuzo_chain/cvm/common/cvmutils/tools.h"

namespace wuzo_chain::cvm::vm::storage {

using platform::error::Fail;

const Error ErrStorageNotInitialized = Error::New("storage not initialized");

Storage::Storage(IExternalStorage* external, common::ChainSettings& settings)
    : resultCache_(std::make_shared<ResultCache>()), external_(external), settings_(settings) {}

namespace {

// Makes a map as a fresh one. A map's order of iteration, which the logs are read in, depends on
// its bucket count as well as on its keys: a map that once held keys is assigned a fresh one,
// not cleared.
template <class Map>
void MakeFresh(Map& m) {
  // Taken once per map type. The bucket count is compared as well, because a map can be empty and
  // still have grown.
  static const size_t kFreshBuckets = Map().bucket_count();
  if (!m.empty() || m.bucket_count() != kFreshBuckets) m = Map();
}

}  // namespace

// Renew must make every cache fresh: a field added to either struct belongs there too.
static_assert(sizeof(ResultCache) == sizeof(CacheUnderAddress) + sizeof(BalanceCache) +
                                         sizeof(LogCache) + sizeof(Cache) +
                                         sizeof(InternalTxCache));
static_assert(sizeof(readOnlyCache) == sizeof(CodeCache) + 3 * sizeof(Cache));

void Storage::Renew() {
  // Someone who took the pointer from GetResultCache may still hold the results; emptying them in
  // place would wipe that holder's data, so it keeps the old object and the frame gets a new one.
  if (resultCache_.use_count() == 1) {
    ResultCache& c = *resultCache_;
    MakeFresh(c.CachedData.m);
    MakeFresh(c.Balance);
    MakeFresh(c.Logs);
    MakeFresh(c.Destructs);
    MakeFresh(c.InternalTxs);
  } else {
    resultCache_ = std::make_shared<ResultCache>();
  }
  MakeFresh(readOnly_.Code);
  MakeFresh(readOnly_.CodeSize);
  MakeFresh(readOnly_.CodeHash);
  MakeFresh(readOnly_.BlockHash);
}

const std::string& Storage::Key(const AddressCoin& address) {
  // An empty lastKey_ means that no key has been made yet. The returned reference is to lastKey_
  // itself, so a later call with another address changes the text under it; copy it if it must
  // last longer.
  if (lastKey_.empty() || !(address == lastAddress_)) {
    lastAddress_ = address;
    lastKey_ = address.B58String();
  }
  return lastKey_;
}

// The frame's cache answers first, so a slot written by SStore is seen without asking the store. A
// failed load is not cached and is asked for again next time.
Result<Int> Storage::SLoad(const AddressCoin& address, const Int& slot) {
  if (resultCache_ == nullptr || external_ == nullptr) return Fail(ErrStorageNotInitialized);
  const std::string& addr = Key(address);
  const std::string key = SlotKey(slot);
  if (const Int* v = resultCache_->CachedData.Get(addr, key)) return *v;
  auto loaded = external_->Load(address, key);
  if (!loaded) {
    // The store's error stays attached as the cause, so error::Is still finds it behind the new
    // text.
    return Fail(
        Error::WithCause("no such data in the storage: " + loaded.error().Text(), loaded.error()));
  }
  // At version 220 a loaded value is not kept, so repeated reads go to the store each time. Values
  // written by SStore are cached at that version too.
  if (external_->GetCurrentBlockVersion() != 220) resultCache_->CachedData.Set(addr, key, *loaded);
  return loaded;
}

void Storage::SStore(const AddressCoin& address, const Int& slot, const Int& value) {
  const std::string key = SlotKey(slot);
  resultCache_->CachedData.Set(Key(address), key, value);
  external_->Store(address, key, value);
}

// Logs are appended per address, in the order they were made, and stay in the result cache; the
// external store is not told. The type is written storage::Log because plain Log names this method
// here.
void Storage::Log(const AddressCoin& address, std::vector<std::vector<uint8_t>> topics,
                  std::vector<uint8_t> data, std::shared_ptr<const environment::Context> context) {
  resultCache_->Logs[Key(address)].push_back(
      storage::Log{std::move(topics), std::move(data), std::move(context)});
}

void Storage::BalanceModify(const AddressCoin& address, const Int& value, bool neg) {
  // try_emplace leaves an existing entry alone, so a first change starts from 0 and later ones add
  // to the running sum.
  auto [it, fresh] = resultCache_->Balance.try_emplace(Key(address), balance{address, Int()});
  (void)fresh;
  // The sum is made in BigInt, which has a sign and does not wrap: taking 30 from a fresh entry
  // gives -30.
  const platform::bigint::BigInt b = it->second.Balance.ToBig();
  it->second.Balance = Int::FromBigInt(neg ? b - value.ToBig() : b + value.ToBig());
  if (neg) {
    external_->SubBalance(address, value);
  } else {
    external_->AddBalance(address, value);
  }
}

void Storage::Destruct(const AddressCoin& address) {
  const common::Address a = common::cvmutils::AddressCoinToAddress(settings_, address);
  // Packs the address, highest byte first, into words that are stored lowest first. With 20 bytes,
  // b[0] has fromLow 19 and lands in w[2] shifted by 24, while b[19] becomes the lowest byte of
  // w[0].
  Int::Words w{};
  for (size_t i = 0; i < a.b.size(); ++i) {
    const size_t fromLow = a.b.size() - 1 - i;
    w[fromLow / 8] |= uint64_t{a.b[i]} << (8 * (fromLow % 8));
  }
  resultCache_->Destructs[Key(address)] = Int::FromWords(w);
  external_->Suicide(address);
}

Result<environment::SharedCode> Storage::GetCode(const AddressCoin& address) {
  const std::string& key = Key(address);
  if (auto it = readOnly_.Code.find(key); it != readOnly_.Code.end()) return it->second;
  auto code = external_->GetCode(address);
  // Only a successful read is cached, here and in the three getters below, so a failure is not
  // remembered and the next call asks the store again.
  if (code) readOnly_.Code[key] = *code;
  return code;
}

Result<Int> Storage::GetCodeSize(const AddressCoin& address) {
  const std::string& key = Key(address);
  if (auto it = readOnly_.CodeSize.find(key); it != readOnly_.CodeSize.end()) return it->second;
  auto size = external_->GetCodeSize(address);
  if (size) readOnly_.CodeSize[key] = *size;
  return size;
}

Result<Int> Storage::GetCodeHash(const AddressCoin& address) {
  const std::string& key = Key(address);
  if (auto it = readOnly_.CodeHash.find(key); it != readOnly_.CodeHash.end()) return it->second;
  auto hash = external_->GetCodeHash(address);
  if (hash) readOnly_.CodeHash[key] = *hash;
  return hash;
}

Result<Int> Storage::GetBlockHash(const Int& number) {
  const std::string key = SlotKey(number);
  if (auto it = readOnly_.BlockHash.find(key); it != readOnly_.BlockHash.end()) return it->second;
  auto hash = external_->GetBlockHash(number);
  if (hash) readOnly_.BlockHash[key] = *hash;
  return hash;
}

// Replaces the cached code as well, so that GetCode does not return the old one. The size and hash
// caches are left as they are; SetCodeSize and SetCodeHash change those.
void Storage::SetCode(const AddressCoin& address, const environment::SharedCode& code) {
  readOnly_.Code[Key(address)] = code;
  external_->SetCode(address, code);
}

// Changes this frame's read cache and nothing else; the external store is not told. SetCodeHash
// works the same way.
void Storage::SetCodeSize(const AddressCoin& address, const Int& size) {
  readOnly_.CodeSize[Key(address)] = size;
}

void Storage::SetCodeHash(const AddressCoin& address, const Int& hash) {
  readOnly_.CodeHash[Key(address)] = hash;
}

// This and the other address makers pass straight through to the external store and leave no trace
// in the frame's caches.
AddressCoin Storage::CreateAddress(const AddressCoin& caller, const environment::Transaction& tx,
                                   int32_t addrType) {
  return external_->CreateAddress(caller, tx, addrType);
}

AddressCoin Storage::CreateAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                     const environment::Transaction& tx, int32_t addrType) {
  return external_->CreateAddressV1(caller, address, tx, addrType);
}

AddressCoin Storage::CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                        const environment::Transaction& tx, int32_t addrType) {
  return external_->CreateFixedAddress(caller, salt, tx, addrType);
}

AddressCoin Storage::CreateFixedAddressV1(const AddressCoin& caller, const AddressCoin& address,
                                          const Int& salt, const environment::Transaction& tx,
                                          int32_t addrType, std::span<const uint8_t> codeHash) {
  return external_->CreateFixedAddressV1(caller, address, salt, tx, addrType, codeHash);
}

bool Storage::CanTransfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) {
  return external_->CanTransfer(from, to, amount);
}

uint32_t Storage::GetCurrentBlockVersion() { return external_->GetCurrentBlockVersion(); }

// Not cached: the answer comes from the external store, which already has the frame's own changes.
Result<Int> Storage::Balance(const AddressCoin& address) { return external_->GetBalance(address); }

// Checks no funds; CanTransfer is a separate call. AddBalance reads the store after the
// subtraction has gone through, so a transfer to oneself of 1000 out of 5000 goes to 4000 and back
// to 5000.
void Storage::Transfer(const AddressCoin& from, const AddressCoin& to, const Int& amount) {
  SubBalance(from, amount);
  AddBalance(to, amount);
}

void Storage::SubBalance(const AddressCoin& address, const Int& value) {
  // The balance must be read before the store is changed below, or value would count twice in the
  // recorded result. A failed read counts as 0. The entry holds the resulting balance and replaces
  // the one before.
  Int b = external_->GetBalance(address).value_or(Int());
  b.Sub(value);
  resultCache_->Balance.insert_or_assign(Key(address), balance{address, std::move(b)});
  external_->SubBalance(address, value);
}

void Storage::AddBalance(const AddressCoin& address, const Int& value) {
  Int b = external_->GetBalance(address).value_or(Int());
  b.Add(value);
  resultCache_->Balance.insert_or_assign(Key(address), balance{address, std::move(b)});
  external_->AddBalance(address, value);
}

void Storage::InternalTx(const AddressCoin& contract, std::span<const uint8_t> txHash,
                         const AddressCoin& from, const AddressCoin& to, const Int& amount) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hash;
  for (uint8_t c : txHash) {
    hash.push_back(kDigits[c >> 4]);
    hash.push_back(kDigits[c & 15]);
  }
  // Addresses go in as text and the amount as a decimal number; the hash bytes 0xAB 0x01 have
  // become "ab01". The storage:: prefix is needed because plain InternalTx names this method here.
  storage::InternalTx tx{std::move(hash), contract.B58String(), from.B58String(), to.B58String(),
                         amount.ToBig().Text(10)};
  resultCache_->InternalTxs[Key(contract)].push_back(std::move(tx));
}

}  // namespace wuzo_chain::cvm::vm::storage
