/*
 * Keeps accounts and storage slots in maps and answers the machine's storage calls from them.
 * Changes made through the storage interface first append the old state to one journal, shared by
 * accounts and slots. A snapshot is just the journal's length, and a revert pops entries back down
 * to it. New addresses are the tail of a Keccak-256 hash, so the same inputs give the same address
 * in each run.
 */
#include "wuzo_chain/cvm/vm/testing/memory_store.h"

#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/storage/result_cache.h"

namespace wuzo_chain::cvm::vm::testing {

namespace cu = common::cvmutils;

// Added up as a BigInt, so the total is not bound to the width of a machine word.
platform::bigint::BigInt MemoryStore::TotalBalance() const {
  platform::bigint::BigInt sum(0);
  for (const auto& [k, a] : accounts_) sum = sum + a.balance.ToBig();
  return sum;
}

// Takes the last 20 bytes, as Ethereum addresses do; the digest must have at least that many.
AddressCoin MemoryStore::FromHash(std::span<const uint8_t> digest) {
  return cu::AddressToAddressCoin(settings_, digest.last(20));
}

// Only computes the address and makes no account; the same seed gives the same address again, so
// tests can look one up by name.
AddressCoin MemoryStore::NewAddress(std::string_view seed) {
  return FromHash(
      cu::Keccak256(std::span(reinterpret_cast<const uint8_t*>(seed.data()), seed.size())));
}

void MemoryStore::Deploy(const AddressCoin& addr, std::vector<uint8_t> code) {
  SetCode(addr, std::move(code));
}

// Every account change goes through here before it is made, since the journal needs the state from
// before. A missing account is created, and its entry tells the revert to erase it rather than
// restore it.
MemoryStore::Account& MemoryStore::Touch(const AddressCoin& addr) {
  const std::string key = Key(addr);
  auto it = accounts_.find(key);
  if (it == accounts_.end()) {
    journal_.push_back(Undo{key, false, {}, false, {}, {}});
    return accounts_[key];
  }
  journal_.push_back(Undo{key, true, it->second, false, {}, {}});
  return it->second;
}

void MemoryStore::RevertToSnapshot(int id) {
  // Newest entries go first, so when one account changed several times its oldest recorded state
  // is the one that stays. With 5 entries and id 3, the fifth and then the fourth are undone.
  while (static_cast<int>(journal_.size()) > id) {
    Undo u = std::move(journal_.back());
    journal_.pop_back();
    if (u.slot) {
      if (u.existed) {
        slots_[u.key][u.slotKey] = std::move(u.slotBefore);
      } else {
        slots_[u.key].erase(u.slotKey);
      }
    } else if (u.existed) {
      accounts_[u.key] = std::move(u.before);
    } else {
      accounts_.erase(u.key);
    }
  }
}

void MemoryStore::AddBalance(const AddressCoin& addr, const Int& value) {
  Touch(addr).balance.Add(value);
}

void MemoryStore::SubBalance(const AddressCoin& addr, const Int& value) {
  Touch(addr).balance.Sub(value);
}

// An unknown account counts as having balance 0, so a transfer of 0 from it is still allowed.
bool MemoryStore::CanTransfer(const AddressCoin& from, const AddressCoin&, const Int& amount) {
  auto it = accounts_.find(Key(from));
  const Int have = it == accounts_.end() ? Int() : it->second.balance;
  return !have.LT(amount);
}

AddressCoin MemoryStore::CreateAddress(const AddressCoin& caller,
                                       const environment::Transaction& tx, int32_t addrType) {
  return CreateFixedAddress(caller, nullptr, tx, addrType);
}

AddressCoin MemoryStore::CreateAddressV1(const AddressCoin&, const AddressCoin& address,
                                         const environment::Transaction&, int32_t) {
  Account& creator = Touch(address);
  // The nonce rises before it is hashed, so two creates in a row from one address get different
  // results. The rise is journaled, and a revert gives the nonce back.
  creator.nonce += 1;
  std::vector<uint8_t> in(address.Bytes());
  for (int i = 7; i >= 0; --i) in.push_back(static_cast<uint8_t>(creator.nonce >> (8 * i)));
  return FromHash(cu::Keccak256(in));
}

// No nonce enters the hash: the same caller, transaction hash and salt lead to the same address. A
// null salt adds nothing to the input.
AddressCoin MemoryStore::CreateFixedAddress(const AddressCoin& caller, const Int* salt,
                                            const environment::Transaction& tx, int32_t) {
  std::vector<uint8_t> in(caller.Bytes());
  in.insert(in.end(), tx.TxHash.begin(), tx.TxHash.end());
  if (salt != nullptr) {
    const std::string s = salt->AsStringKey();
    in.insert(in.end(), s.begin(), s.end());
  }
  return FromHash(cu::Keccak256(in));
}

AddressCoin MemoryStore::CreateFixedAddressV1(const AddressCoin&, const AddressCoin& address,
                                              const Int& salt, const environment::Transaction&,
                                              int32_t, std::span<const uint8_t> codeHash) {
  // The order is that of Ethereum's CREATE2: 0xFF, creator, salt, code hash. Neither the caller
  // nor the transaction has a part in it.
  std::vector<uint8_t> in{0xFF};
  const common::Address a = cu::AddressCoinToAddress(settings_, address);
  in.insert(in.end(), a.b.begin(), a.b.end());
  const std::string s = salt.AsStringKey();
  in.insert(in.end(), s.begin(), s.end());
  in.insert(in.end(), codeHash.begin(), codeHash.end());
  return FromHash(cu::Keccak256(in));
}

Result<Int> MemoryStore::GetBalance(const AddressCoin& addr) {
  auto it = accounts_.find(Key(addr));
  return it == accounts_.end() ? Int() : it->second.balance;
}

Result<Int> MemoryStore::GetBlockHash(const Int& number) {
  auto it = blockHashes.find(storage::SlotKey(number));
  if (it == blockHashes.end()) return platform::error::Fail("no block at this height");
  return it->second;
}

Result<environment::SharedCode> MemoryStore::GetCode(const AddressCoin& addr) {
  // Counted before the lookup, so reads that find nothing or fail count too.
  ++codeReads;
  auto it = accounts_.find(Key(addr));
  // An unknown address has empty code, which is not an error; a destroyed contract is one.
  if (it == accounts_.end()) return environment::SharedCode();
  if (it->second.suicided) return platform::error::Fail("contract  suicided");
  return it->second.code;
}

Result<Int> MemoryStore::GetCodeHash(const AddressCoin& addr) {
  auto it = accounts_.find(Key(addr));
  return it == accounts_.end() ? Int() : it->second.codeHash;
}

Result<Int> MemoryStore::GetCodeSize(const AddressCoin& addr) {
  auto it = accounts_.find(Key(addr));
  return Int::New(it == accounts_.end() ? 0 : static_cast<int64_t>(it->second.code.size()));
}

Result<Int> MemoryStore::Load(const AddressCoin& addr, const std::string& slotKey) {
  ++loads;
  if (loadError) return platform::error::Fail(loadError);
  return Slot(addr, slotKey);
}

Int MemoryStore::Slot(const AddressCoin& addr, const std::string& slotKey) const {
  auto it = slots_.find(Key(addr));
  if (it == slots_.end()) return Int();
  auto s = it->second.find(slotKey);
  return s == it->second.end() ? Int() : s->second;
}

void MemoryStore::SetCode(const AddressCoin& addr, const environment::SharedCode& code) {
  Account& a = Touch(addr);
  a.code = code;
  // Empty code gets hash 0 rather than the hash of no bytes, the same answer as for an unknown
  // account.
  a.codeHash = code.empty() ? Int() : cu::BytesDataToCVMIntHash(cu::Keccak256(code));
}

void MemoryStore::Store(const AddressCoin& addr, const std::string& slotKey, const Int& value) {
  const std::string key = Key(addr);
  auto& slots = slots_[key];
  auto it = slots.find(slotKey);
  // Here existed speaks of the slot, not the account: a revert erases a slot that was new and
  // restores the value of an old one. No account is created by a slot write.
  Undo u{key, it != slots.end(), {}, true, slotKey, it != slots.end() ? it->second : Int()};
  journal_.push_back(std::move(u));
  slots[slotKey] = value;
}

// Only the flag changes; balance, code and slots stay, and GetCode refuses from then on.
void MemoryStore::Suicide(const AddressCoin& addr) { Touch(addr).suicided = true; }

}  // namespace wuzo_chain::cvm::vm::testing
