/*
 * Keeps an in-memory set of Ed25519 key pairs, each derived from a one-byte seed, and answers key
 * store queries from it. Add fills the list and sets its order; the lookups by address or public
 * key then scan that list under one mutex and hand out freshly built copies. Only the calls that
 * return a private key for an address or public key check the password. Operations on network
 * addresses, mnemonics and password changes store nothing and return fixed results.
 */
#include "wuzo_chain/mining/testing/fake_keystore.h"

#include <algorithm>

#include "keystore/adapter/crypto/crypto.h"

namespace wuzo_chain::mining::testing {

const Error ErrWrongPassword = Error::New("wrong password");
const Error ErrUnknownKey = Error::New("address not in key store");

// The seed byte is repeated over all 32 bytes, so seed 3 gives thirty-two 3s and the same key pair
// on every call and every node.
platform::crypto::Ed25519KeyPair KeyFromSeed(uint8_t seed) {
  std::array<uint8_t, 32> s;
  s.fill(seed);
  return platform::crypto::Ed25519FromSeed(s);
}

FakeKeystore::FakeKeystore(std::string addrPre, std::string password)
    : pre_(std::move(addrPre)), password_(std::move(password)) {}

// Adding a seed twice keeps the first entry and its position, and returns the same address. The
// search and the append share one lock, so two concurrent calls cannot both insert the seed.
AddressCoin FakeKeystore::Add(uint8_t seed) {
  Entry e{seed, KeyFromSeed(seed), {}};
  e.addr = keystore::adapter::crypto::BuildAddr(pre_, e.kp.publicKey);
  std::lock_guard lock(mu_);
  for (const auto& k : keys_) {
    if (k.seed == seed) return k.addr;
  }
  keys_.push_back(e);
  return e.addr;
}

// Derived from the seed alone, so it needs no lock and also works for seeds that were never added;
// Prk and Addr behave alike.
std::string FakeKeystore::Puk(uint8_t seed) const {
  auto kp = KeyFromSeed(seed);
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

std::string FakeKeystore::Prk(uint8_t seed) const {
  auto kp = KeyFromSeed(seed);
  return std::string(kp.privateKey.begin(), kp.privateKey.end());
}

AddressCoin FakeKeystore::Addr(uint8_t seed) const {
  return keystore::adapter::crypto::BuildAddr(pre_, KeyFromSeed(seed).publicKey);
}

// The caller must hold mu_. Index carries the seed, not the position in the list: if seed 7 is
// added first, its Index is 7.
AddressInfoRef FakeKeystore::InfoLocked(const Entry& e) const {
  auto info = std::make_shared<keystore::adapter::AddressInfo>();
  info->Index = e.seed;
  info->Addr = e.addr;
  info->Puk.assign(e.kp.publicKey.begin(), e.kp.publicKey.end());
  return info;
}

// The caller must hold mu_ and finish with the returned pointer before releasing it, because the
// pointer refers into keys_, which Add changes.
const FakeKeystore::Entry* FakeKeystore::FindLocked(const AddressCoin& addr) const {
  for (const auto& k : keys_) {
    if (k.addr == addr) return &k;
  }
  return nullptr;
}

std::pair<AddressInfoRef, bool> FakeKeystore::FindAddress(const AddressCoin& addr) {
  std::lock_guard lock(mu_);
  if (const Entry* e = FindLocked(addr)) return {InfoLocked(*e), true};
  return {nullptr, false};
}

std::pair<AddressInfoRef, bool> FakeKeystore::FindPuk(std::span<const uint8_t> puk) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys_) {
    // Comparing both ranges with their ends makes a key of another length, or an empty one, a
    // mismatch instead of reading past its end.
    if (std::equal(puk.begin(), puk.end(), k.kp.publicKey.begin(), k.kp.publicKey.end())) {
      return {InfoLocked(k), true};
    }
  }
  return {nullptr, false};
}

std::vector<AddressInfoRef> FakeKeystore::GetAddr() {
  std::lock_guard lock(mu_);
  std::vector<AddressInfoRef> out;
  for (const auto& k : keys_) out.push_back(InfoLocked(k));
  return out;
}

std::vector<AddressInfoRef> FakeKeystore::GetAddrAll() { return GetAddr(); }

// The first seed added is the coinbase; later additions never change it. Null while no key is
// held.
AddressInfoRef FakeKeystore::GetCoinbase() {
  std::lock_guard lock(mu_);
  if (keys_.empty()) return nullptr;
  return InfoLocked(keys_.front());
}

std::tuple<Bytes, Bytes, Bytes, Error> FakeKeystore::GetKeyByAddr(const AddressCoin& addr,
                                                                  std::string_view password) {
  std::lock_guard lock(mu_);
  const Entry* e = FindLocked(addr);
  // The address is checked before the password, so an unknown address gives ErrUnknownKey even
  // when the password is wrong too.
  if (!e) return {{}, {}, {}, ErrUnknownKey};
  if (password != password_) return {{}, {}, {}, ErrWrongPassword};
  return {{},
          Bytes(e->kp.privateKey.begin(), e->kp.privateKey.end()),
          Bytes(e->kp.publicKey.begin(), e->kp.publicKey.end()),
          Error()};
}

std::tuple<Bytes, Bytes, Error> FakeKeystore::GetKeyByPuk(std::span<const uint8_t> puk,
                                                          std::string_view password) {
  // Holds no lock of its own, since FindPuk and GetKeyByAddr each take mu_ in turn. Entries are
  // never removed, so the address found is still there for the second call, which also checks the
  // password.
  auto [info, found] = FindPuk(puk);
  if (!found) return {{}, {}, ErrUnknownKey};
  auto [unused, prk, pub, err] = GetKeyByAddr(info->Addr, password);
  return {{}, prk, err};
}

std::pair<Bytes, bool> FakeKeystore::GetPukByAddr(const AddressCoin& addr) {
  std::lock_guard lock(mu_);
  if (const Entry* e = FindLocked(addr)) {
    return {Bytes(e->kp.publicKey.begin(), e->kp.publicKey.end()), true};
  }
  return {{}, false};
}

std::tuple<Bytes, Bytes, Error> FakeKeystore::CreateNetAddr(std::string_view, std::string_view) {
  return {{}, {}, ErrUnknownKey};
}
// Succeeds with an empty string, unlike the neighbouring stubs that return ErrUnknownKey.
Result<std::string> FakeKeystore::ExportMnemonic(std::string_view) { return std::string(); }
keystore::adapter::DHKeyPair FakeKeystore::GetDHKeyPair() { return {}; }
std::string FakeKeystore::GetFilePath() { return {}; }
std::tuple<Bytes, Bytes, Error> FakeKeystore::GetNetAddr(std::string_view) {
  return {{}, {}, ErrUnknownKey};
}
Result<AddressCoin> FakeKeystore::GetNewAddr(std::string_view, std::string_view) {
  return platform::error::Fail(ErrUnknownKey);
}
Result<AddressCoin> FakeKeystore::GetNewAddrByName(std::string_view, std::string_view,
                                                   std::string_view) {
  return platform::error::Fail(ErrUnknownKey);
}
Result<int> FakeKeystore::ImportMnemonic(std::string_view, std::string_view, std::string_view,
                                         std::string_view, std::string_view) {
  return platform::error::Fail(ErrUnknownKey);
}
Error FakeKeystore::ResetWalletPassword(std::string_view, std::string_view) {
  return ErrUnknownKey;
}
// The refusal is the value false, not an error, so a caller has to read the value to notice that
// nothing was changed.
Result<bool> FakeKeystore::UpdateAddrPwd(std::string_view, std::string_view, std::string_view) {
  return false;
}
Result<bool> FakeKeystore::UpdateNetAddrPwd(std::string_view, std::string_view) { return false; }
Result<bool> FakeKeystore::UpdatePwd(std::string_view, std::string_view) { return false; }

}  // namespace wuzo_chain::mining::testing
