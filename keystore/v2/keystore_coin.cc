// Own-coin addresses of a keystore.

#include "keystore/v1/derivation/derivation.h"
#include "keystore/v1/salt.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/key_text.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/key_tree.h"
#include "keystore/v2/keystore.h"
#include "platform/crypto/sha2.h"
#include "utils/bytes.h"

namespace keystore::v2 {

namespace {

// Derives the keystore's own-coin addresses from its words and holds each record twice: in Addrs,
// in creation order, and in addrMap, keyed by address bytes. Creation runs from CreateCoinAddr
// through createCoinAddrLocked to buildCoinAddrByCoinType, which returns a record whose two keys
// are encrypted under a password-derived key. Lookups take a shared hold on the lock and changes
// an exclusive one, and a change ends with publishLocked and then Save. The two conversion methods
// replace a record's address in place, so they must move its addrMap entry along with it.
constexpr uint32_t kHardened = 0x80000000u;

// The result already carries the hardened bit, so callers pass it on as it is: BTC_Taproot gives
// 0x80000000 + 86 = 0x80000056. A name that matches no case falls through to 44, which is
// 0x8000002C.
uint32_t PurposeOf(std::string_view coinName) {
  if (coinName == "BTC_NestedSegWit" || coinName == "LTC_NestedSegWit") return kHardened + 49;
  if (coinName == "BTC_NativeSegWit") return kHardened + 84;
  if (coinName == "BTC_Taproot") return kHardened + 86;
  return kHardened + 44;
}

}  // namespace

// The error half is always default-constructed here; the pair only gives callers the same shape as
// the other builders.
std::pair<AddrBytes, utils::ERROR> BuildAddr(std::string_view pre, std::span<const uint8_t> puk) {
  return {coin_address::BuildOwnCoinAddr(pre, puk).Bytes(), {}};
}

// Builds a record but adds it to no list, so the caller decides where it belongs; the net and DH
// creators use it too when the HKDF chain is off. It takes no lock itself and reads Salt, so the
// caller must already hold the lock.
std::pair<RecordRef, utils::ERROR> Keystore::buildCoinAddrByCoinType(
    const coin_address::CoinTypeAddressFactoryInterface& builder, std::string_view nickname,
    std::string_view seedPassword, std::string_view coinAddrPassword, std::string_view coinName,
    uint32_t coinType, uint32_t index) {
  auto [words, err] = exportMnemonic(seedPassword);
  if (err.CheckFail()) {
    LogErr(err);
    return {nullptr, err};
  }
  // The address password has to match the seed password on this path. The test comes after
  // exportMnemonic, so a failure to open the words is reported ahead of a mismatch.
  if (coinAddrPassword != seedPassword)
    return {nullptr, Code(config::ERROR_code_addr_password_unequal_seed_password)};
  auto key = Key32(coinAddrPassword, Salt);
  if (!key) return {nullptr, SysErr(key.error())};
  auto [gen, gerr] = NewKeyTreeGeneratorByMnemonic(words.view());
  if (gerr.CheckFail()) {
    LogErr(gerr);
    return {nullptr, gerr};
  }
  const uint32_t purpose = PurposeOf(coinName);
  // Account is hardened zero, change is plain zero and the index is not hardened. BTC_Taproot at
  // index 3 therefore walks 86', coinType, 0', 0, 3, with coinType used exactly as the caller gave
  // it.
  auto node = gen->GetIndexKey(purpose, coinType, kHardened, 0, index);
  if (!node) return {nullptr, SysErr(node.error())};
  auto [prk, puk, berr] = builder.BuildPukAndPrk(node->key);
  // Set up before berr is looked at, so the node key and private key are wiped on the failure
  // returns below as well as on success.
  secret::ScopedWipe wipe(node->key, prk);
  if (berr.CheckFail()) {
    LogErr(berr);
    return {nullptr, berr};
  }
  auto [addr, aerr] = builder.BuildAddress(GetAddrPre(), puk);
  if (aerr.CheckFail()) {
    LogErr(aerr);
    return {nullptr, aerr};
  }
  // Both halves are encrypted with the same key and Salt, and before the record exists, so a
  // failed encryption never leaves a half-filled record.
  auto [cPuk, e1] = EncryptCBC(utils::Bytes2string(puk), key->view(), Salt);
  if (e1.CheckFail()) return {nullptr, e1};
  auto [cPrk, e2] = EncryptCBC(utils::Bytes2string(prk), key->view(), Salt);
  if (e2.CheckFail()) return {nullptr, e2};
  auto r = std::make_shared<CoinAddressInfo>();
  // The record points back at this keystore and does not own it, so the keystore has to outlive
  // any use of the record that goes through this pointer.
  r->keystore = this;
  r->CoinName = std::string(coinName);
  // The path is stored in the form used for derivation, hardened bits included. The SOL builder
  // stores plain numbers instead, so Purpose values from the two are not directly comparable.
  r->Purpose = purpose;
  r->CoinType = coinType;
  r->Account = kHardened;
  r->Change = 0;
  r->Index = index;
  r->Nickname = std::string(nickname);
  r->Addr = std::move(addr);
  r->CryptedPuk = std::move(cPuk);
  r->CryptedPrk = std::move(cPrk);
  return {r, {}};
}

// Needs the exclusive lock held by the caller, since it reads the last index and then appends. It
// neither publishes nor saves; CreateCoinAddr does both afterwards.
std::pair<AddrBytes, utils::ERROR> Keystore::createCoinAddrLocked(
    std::string_view nickname, std::string_view seedPassword, std::string_view coinAddrPassword) {
  if (Version == config::VERSION_v1) return {{}, Code(config::ERROR_code_version_old)};
  // The next index follows the last record rather than the list size: with a last Index of 4 the
  // new one gets 5, however many records there are. An empty list starts at 0.
  uint32_t index = Addrs.empty() ? 0 : Addrs.back()->Index + 1;
  auto [type, name] = coin_address::GetCoinTypeCustom();
  auto builder = coin_address::GetCoinTypeFactory(name);
  if (!builder) return {{}, Code(config::ERROR_code_coin_type_not_exist)};
  auto [r, err] = buildCoinAddrByCoinType(*builder, nickname, seedPassword, coinAddrPassword, name,
                                          type, index);
  if (err.CheckFail()) return {{}, err};
  AddrBytes bytes = r->Addr ? r->Addr->Bytes() : AddrBytes{};
  // List and map receive the same shared record, so a later change made through one is seen
  // through the other.
  Addrs.push_back(r);
  addrMap[BytesKey(bytes)] = r;
  return {bytes, {}};
}

std::pair<AddrBytes, utils::ERROR> Keystore::CreateCoinAddr(std::string_view nickname,
                                                            std::string_view seedPassword,
                                                            std::string_view coinAddrPassword) {
  std::unique_lock l(lock);
  auto [bytes, err] = createCoinAddrLocked(nickname, seedPassword, coinAddrPassword);
  if (err.CheckFail()) return {{}, err};
  publishLocked();
  if (auto serr = Save(); serr.CheckFail()) return {{}, serr};
  return {bytes, {}};
}

// Returns the stored record itself, not a copy, and only after the password check. An unknown
// address and a wrong password give different codes.
std::pair<RecordRef, utils::ERROR> Keystore::GetCoinAddrInfo(const AddrBytes& address,
                                                             std::string_view password) {
  std::shared_lock l(lock);
  auto it = addrMap.find(BytesKey(address));
  if (it == addrMap.end()) return {nullptr, Code(config::ERROR_code_addr_not_found)};
  auto [ok, err] = it->second->CheckPassword(password);
  if (err.CheckFail()) return {nullptr, err};
  if (!ok) return {nullptr, Code(config::ERROR_code_coinAddr_password_fail)};
  return {it->second, {}};
}

RecordRef Keystore::FindCoinAddr(const coin_address::AddressInterface& address) const {
  std::shared_lock l(lock);
  auto it = addrMap.find(BytesKey(address.Bytes()));
  return it == addrMap.end() ? nullptr : it->second;
}

// Copies the records while the lock is held, so the caller can walk the result without it and
// later list changes do not disturb the walk.
std::vector<CoinAddressInfo> Keystore::GetCoinAddrAll() const {
  std::shared_lock l(lock);
  std::vector<CoinAddressInfo> out;
  for (const RecordRef& r : Addrs) out.push_back(*r);
  return out;
}

// Returns the first record in list order, which need not be looked up by Index; no password is
// asked for.
std::pair<RecordRef, utils::ERROR> Keystore::GetZeroAddress() const {
  std::shared_lock l(lock);
  if (Addrs.empty()) return {nullptr, Code(config::ERROR_code_addr_not_found)};
  return {Addrs.front(), {}};
}

std::tuple<std::string, std::string, std::string, utils::ERROR> Keystore::GetCoinAddrKeyByIndex(
    std::string_view password, uint32_t addressIndex) {
  std::shared_lock l(lock);
  RecordRef r;
  // Matches the stored derivation Index, not the position in the list, which is what the
  // conversion methods take. The first match wins.
  for (const RecordRef& a : Addrs)
    if (a->Index == addressIndex) {
      r = a;
      break;
    }
  if (!r) return {{}, {}, {}, Code(config::ERROR_code_coin_type_not_exist, "地址不存在")};
  // There is no separate CheckPassword step here; a password that does not work has to surface as
  // the error of DecryptPrkPuk.
  auto [puk, prk, err] = r->DecryptPrkPuk(password);
  if (err.CheckFail()) return {{}, {}, {}, err};
  auto name = coin_address::GetCoinTypeCustom().second;
  // A record without an address gives an empty string. The private key is written in the text form
  // that belongs to the own coin's name.
  return {r->Addr ? r->Addr->String() : "",
          "0x" + HexText(puk),
          coin_address::CoinTypeAddressPrkBytesToString(prk.bytes(), name),
          {}};
}

// The exclusive lock covers both the check and the write, so the record cannot change between the
// two.
utils::ERROR Keystore::UpdateCoinAddrNickname(const AddrBytes& address, std::string_view password,
                                              std::string_view nickname) {
  std::unique_lock l(lock);
  auto it = addrMap.find(BytesKey(address));
  if (it == addrMap.end()) return Code(config::ERROR_code_addr_not_found);
  auto [ok, err] = it->second->CheckPassword(password);
  if (err.CheckFail()) return err;
  if (!ok) return Code(config::ERROR_code_coinAddr_password_fail);
  it->second->Nickname = std::string(nickname);
  publishLocked();
  return Save();
}

utils::ERROR Keystore::UpdateCoinAddrPwd(const AddrBytes& address, std::string_view oldPassword,
                                         std::string_view newPassword) {
  std::unique_lock l(lock);
  auto it = addrMap.find(BytesKey(address));
  if (it == addrMap.end()) return Code(config::ERROR_code_addr_not_found);
  auto [ok, err] = it->second->CheckPassword(oldPassword);
  if (err.CheckFail()) return err;
  if (!ok) return Code(config::ERROR_code_coinAddr_password_fail);
  // A failed update returns before publishLocked and Save, so nothing is published or written for
  // it. The addrMap entry stays as it is, because its key is the address and not the password.
  if (auto uerr = it->second->UpdatePassword(oldPassword, newPassword); uerr.CheckFail())
    return uerr;
  publishLocked();
  return Save();
}

// Re-derives one record through the v1 scheme and stores the result under the v2 key. Here index
// is a position in Addrs; the derivation uses that record's own Index, so position 2 holding Index
// 5 derives key 5.
utils::ERROR Keystore::ConvertOldVersionAddress(int64_t index, std::string_view pwd) {
  std::unique_lock l(lock);
  auto key = openSeedKeyLocked(pwd);
  if (!key) {
    // Separates a wrong password from a failure of the key derivation itself, which is passed on
    // as a system error.
    if (IsMismatch(key.error())) return Code(config::ERROR_code_seed_password_fail);
    return SysErr(key.error());
  }
  // The comparison is signed, so a negative index is refused instead of turning into a huge
  // unsigned one. Everything after it may use Addrs[index] freely.
  if (index < 0 || index >= static_cast<int64_t>(Addrs.size()))
    return Code(config::ERROR_code_addr_not_found);
  auto [seed, derr] = openSeedLocked(key->view());
  if (derr.CheckFail()) return derr;
  const secret::Secret legacyKey = secret::Secret::Take(platform::crypto::Sha256(pwd));
  // The v1 generator takes the seed in encrypted form together with its key, so the opened seed is
  // first encrypted again under the SHA-256 of the password and the v1 salt.
  auto [legacySeed, eerr] = EncryptCBC(seed.view(), legacyKey.view(), v1::Salt);
  if (eerr.CheckFail()) return eerr;
  auto km = v1::derivation::GeneratePrivate(legacySeed, legacyKey.view(), v1::Salt, *MnemonicLang);
  if (!km) return SysErr(km.error());
  auto node = (*km)->GetKey(v1::derivation::PurposeBIP44, coin_address::GetCoinTypeCustom().first,
                            0, 0, Addrs[index]->Index);
  if (!node) return SysErr(node.error());
  auto [addr, puk, prk] = node->CreateAddr(GetAddrPre());
  secret::ScopedWipe wipe(node->Bip32Key, prk);
  // The new keys go under the v2 key and Salt, not legacyKey, so the record stays readable like
  // its neighbours. Both encryptions finish before the record is touched, so an error leaves it
  // unchanged.
  auto [cPuk, e1] = EncryptCBC(utils::Bytes2string(puk), key->view(), Salt);
  if (e1.CheckFail()) return e1;
  auto [cPrk, e2] = EncryptCBC(utils::Bytes2string(prk), key->view(), Salt);
  if (e2.CheckFail()) return e2;
  RecordRef r = Addrs[index];
  // The old entry must go while r->Addr still holds the old bytes; after the assignment its key
  // would be lost and the former address would keep finding this record.
  if (r->Addr) addrMap.erase(BytesKey(r->Addr->Bytes()));
  r->Addr = std::make_shared<coin_address::AddressCoin>(addr);
  // The address and public key both change, so the strings kept beside them are emptied too.
  r->AddrStr.Set({});
  r->PukStr.clear();
  r->CryptedPuk = std::move(cPuk);
  r->CryptedPrk = std::move(cPrk);
  addrMap[BytesKey(addr.Bytes())] = r;
  // From here on the keystore counts as v1, and createCoinAddrLocked and CreateAddressCoinType
  // refuse to add addresses to it.
  Version = config::VERSION_v1;
  publishLocked();
  return Save();
}

// Derives nothing from the seed: it opens the record's stored public key and builds the address
// anew from that. The encrypted keys stay as they are, so only Addr, AddrStr and the map entry
// change.
utils::ERROR Keystore::ConvertNewVersionAddress(int64_t index, std::string_view pwd) {
  std::unique_lock l(lock);
  auto key = openSeedKeyLocked(pwd);
  if (!key) {
    if (IsMismatch(key.error())) return Code(config::ERROR_code_seed_password_fail);
    return SysErr(key.error());
  }
  if (index < 0 || index >= static_cast<int64_t>(Addrs.size()))
    return Code(config::ERROR_code_addr_not_found);
  RecordRef r = Addrs[index];
  auto [keys, derr] = r->openKeysWith(key->view());
  if (derr.CheckFail()) return derr;
  auto [bytes, berr] = BuildAddr(GetAddrPre(), utils::String2bytes(keys.puk));
  if (berr.CheckFail()) return berr;
  if (r->Addr) addrMap.erase(BytesKey(r->Addr->Bytes()));
  r->Addr = std::make_shared<coin_address::AddressCoin>(bytes);
  r->AddrStr.Set({});
  addrMap[BytesKey(bytes)] = r;
  publishLocked();
  return Save();
}

}  // namespace keystore::v2
