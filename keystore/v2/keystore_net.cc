// Network (Ed25519) and key-agreement (X25519) keys of a keystore.

#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/keystore.h"
#include "platform/crypto/ed25519.h"
#include "utils/bytes.h"

namespace keystore::v2 {

// Creates and opens the keystore's Ed25519 network keys and X25519 agreement keys, held in
// NetAddrs and DHAddrs. With config::HkdfChain on, both kinds begin in chainStartLocked, which
// turns the words into a chain key and the password into an encryption key and two check hashes;
// otherwise they go through the coin builders. The newest record of each list is the current one,
// and lastChecked gives the readers and password changes access to it. Creation and password
// changes hold the lock exclusively and finish with publishLocked and Save.
std::pair<Keystore::ChainStart, utils::ERROR> Keystore::chainStartLocked(
    std::string_view seedPassword, std::string_view password, uint64_t chainIndex) {
  ChainStart c;
  auto [words, werr] = exportMnemonic(seedPassword);
  if (werr.CheckFail()) {
    LogErr(werr);
    return {std::move(c), werr};
  }
  // The password is stretched three times over the same Salt: key encrypts the pair, check uses
  // Rounds and quick uses RoundsTemp. A RoundsTemp of 0 is raised to 1, so the derivation is never
  // asked for zero rounds.
  auto key = Key32(password, Salt);
  if (!key) return {std::move(c), SysErr(key.error())};
  auto check = Hash32(password, Salt, Rounds);
  if (!check) return {std::move(c), SysErr(check.error())};
  auto quick = Key32(password, Salt, RoundsTemp == 0 ? 1 : RoundsTemp);
  if (!quick) return {std::move(c), SysErr(quick.error())};
  // The chain starts from the entropy behind the words, not from the words' text, so they have to
  // decode against this keystore's own word list.
  auto seed = bip39::EntropyFromMnemonic(words.view(), *MnemonicLang);
  if (!seed) return {std::move(c), SysErr(seed.error())};
  // The chain number keeps the two uses apart: network keys take 1 and agreement keys 2, so one
  // seed gives each its own starting key.
  auto chained = ChainKeyOf(seed->view(), chainIndex);
  if (!chained) return {std::move(c), SysErr(chained.error())};
  // Filled in only once every step has succeeded; each error return above therefore hands back a
  // ChainStart with none of these set.
  c.key = std::move(*key);
  c.check = std::move(*check);
  c.quick = std::move(*quick);
  c.chainKey = std::move(*chained);
  return {std::move(c), utils::ERROR{}};
}

// The chain number is fixed and no record index enters the derivation, so the seed alone decides
// the key pair while netPassword only protects it.
std::pair<RecordRef, utils::ERROR> Keystore::buildNetAddrByHkdfChain(std::string_view seedPassword,
                                                                     std::string_view netPassword) {
  auto [c, cerr] = chainStartLocked(seedPassword, netPassword, 1);
  if (cerr.CheckFail()) return {nullptr, cerr};
  // The span has a fixed length, so the chain key must be exactly kEd25519SeedSize bytes long; the
  // conversion does not report a different length.
  auto kp = platform::crypto::Ed25519FromSeed(
      std::span<const uint8_t, platform::crypto::kEd25519SeedSize>(c.chainKey.bytes()));
  // Covers the whole pair through every later return. The private key is still needed in the clear
  // for prkEncryptionPwd further down, so it cannot be wiped right after encryption.
  secret::ScopedWipe wipe(kp);
  auto [cPuk, e1] = EncryptCBC(utils::Bytes2string(kp.publicKey), c.key.view(), Salt);
  if (e1.CheckFail()) return {nullptr, e1};
  auto [cPrk, e2] = EncryptCBC(utils::Bytes2string(kp.privateKey), c.key.view(), Salt);
  if (e2.CheckFail()) return {nullptr, e2};
  auto r = std::make_shared<CoinAddressInfo>();
  r->keystore = this;
  r->CryptedPuk = std::move(cPuk);
  r->CryptedPrk = std::move(cPrk);
  r->CheckHash = std::move(c.check);
  r->CheckHashTemp.Set(std::move(c.quick));
  // Ties the password to the private key, the reverse of the usual direction; GetPwdByPrk later
  // calls the matching prkDecryptPwd. If it fails, the record is dropped before it reaches any
  // list.
  if (auto err = r->prkEncryptionPwd(netPassword, utils::Bytes2string(kp.privateKey));
      err.CheckFail())
    return {nullptr, err};
  return {r, {}};
}

// Follows the network builder step for step, but with chain number 2, an X25519 pair and no
// prkEncryptionPwd call, so the password cannot be asked for by private key here.
std::pair<RecordRef, utils::ERROR> Keystore::buildDHAddrByHkdfChain(std::string_view seedPassword,
                                                                    std::string_view dhPassword) {
  auto [c, cerr] = chainStartLocked(seedPassword, dhPassword, 2);
  if (cerr.CheckFail()) return {nullptr, cerr};
  auto [kp, gerr] = coin_address::GenerateKeyPair(c.chainKey.bytes());
  // Stands ahead of the error check so that whatever GenerateKeyPair left in kp is wiped on
  // failure too.
  secret::ScopedWipe wipe(kp);
  if (gerr.CheckFail()) return {nullptr, gerr};
  auto [cPuk, e1] = EncryptCBC(utils::Bytes2string(kp.PublicKey), c.key.view(), Salt);
  if (e1.CheckFail()) return {nullptr, e1};
  auto [cPrk, e2] = EncryptCBC(utils::Bytes2string(kp.PrivateKey), c.key.view(), Salt);
  if (e2.CheckFail()) return {nullptr, e2};
  auto r = std::make_shared<CoinAddressInfo>();
  r->keystore = this;
  r->CryptedPuk = std::move(cPuk);
  r->CryptedPrk = std::move(cPrk);
  r->CheckHash = std::move(c.check);
  r->CheckHashTemp.Set(std::move(c.quick));
  return {r, {}};
}

// Picks the scheme; the caller must hold the lock. With the chain off, buildCoinAddrByCoinType
// demands that netPassword equal seedPassword, while the chain branch makes no such comparison.
std::pair<RecordRef, utils::ERROR> Keystore::newNetRecordLocked(std::string_view seedPassword,
                                                                std::string_view netPassword) {
  if (config::HkdfChain) return buildNetAddrByHkdfChain(seedPassword, netPassword);
  // Only the coin-builder branch numbers its records, one past the last: after Index 2 comes 3.
  // The chain branch leaves Index, path and coin name unset.
  uint32_t index = NetAddrs.empty() ? 0 : NetAddrs.back()->Index + 1;
  auto [type, name] = coin_address::GetCoinTypeCustom();
  auto builder = coin_address::GetCoinTypeFactory(name);
  if (!builder) return {nullptr, Code(config::ERROR_code_coin_type_not_exist)};
  return buildCoinAddrByCoinType(*builder, "", seedPassword, netPassword, name, type, index);
}

std::pair<RecordRef, utils::ERROR> Keystore::newDHRecordLocked(std::string_view seedPassword,
                                                               std::string_view dhPassword) {
  if (config::HkdfChain) return buildDHAddrByHkdfChain(seedPassword, dhPassword);
  uint32_t index = DHAddrs.empty() ? 0 : DHAddrs.back()->Index + 1;
  // The agreement key has its own registered coin name and type, so its builder and path are
  // looked up apart from the own coin's.
  const std::string name = coin_address::GetCoinNameCustomDH();
  auto builder = coin_address::GetCoinTypeFactory(name);
  if (!builder) return {nullptr, Code(config::ERROR_code_coin_type_not_exist)};
  return buildCoinAddrByCoinType(*builder, "", seedPassword, dhPassword, name,
                                 coin_address::GetCoinTypeCustomDH(), index);
}

std::pair<AddrBytes, utils::ERROR> Keystore::CreateNetAddr(std::string_view seedPassword,
                                                           std::string_view netPassword) {
  std::unique_lock l(lock);
  auto [r, err] = newNetRecordLocked(seedPassword, netPassword);
  if (err.CheckFail()) return {{}, err};
  // Read before r is moved into the list, since r is empty afterwards. Chain records carry no
  // address, so their caller gets empty bytes even on success.
  AddrBytes bytes = (!config::HkdfChain && r->Addr) ? r->Addr->Bytes() : AddrBytes{};
  // Appending at the end is what makes this the current key: lastChecked and GetPwdByPrk look only
  // at the back of the list.
  NetAddrs.push_back(std::move(r));
  publishLocked();
  if (auto serr = Save(); serr.CheckFail()) return {{}, serr};
  return {bytes, {}};
}

std::pair<RecordRef, utils::ERROR> Keystore::CreateDHKey(std::string_view seedPassword,
                                                         std::string_view dhKeyPassword) {
  std::unique_lock l(lock);
  auto [r, err] = newDHRecordLocked(seedPassword, dhKeyPassword);
  if (err.CheckFail()) return {nullptr, err};
  // The handle is copied rather than moved because it is returned below, so the caller shares the
  // stored record.
  DHAddrs.push_back(r);
  publishLocked();
  if (auto serr = Save(); serr.CheckFail()) return {nullptr, serr};
  return {r, {}};
}

std::vector<CoinAddressInfo> Keystore::GetNetAddrAll() const {
  std::shared_lock l(lock);
  std::vector<CoinAddressInfo> out;
  for (const RecordRef& r : NetAddrs) out.push_back(*r);
  return out;
}

std::vector<CoinAddressInfo> Keystore::GetDHAddrInfoAll() const {
  std::shared_lock l(lock);
  std::vector<CoinAddressInfo> out;
  for (const RecordRef& r : DHAddrs) out.push_back(*r);
  return out;
}

// Takes no lock, so each caller must hold it, shared for reading or exclusive for a change.
// wrongCode lets network and agreement keys report a bad password differently, while an empty list
// gives the same code for both.
std::pair<RecordRef, utils::ERROR> Keystore::lastChecked(const std::vector<RecordRef>& list,
                                                         std::string_view password,
                                                         uint64_t wrongCode) {
  if (list.empty()) return {nullptr, Code(config::ERROR_code_addr_not_found)};
  auto [ok, err] = list.back()->CheckPassword(password);
  if (err.CheckFail()) return {nullptr, err};
  if (!ok) return {nullptr, Code(wrongCode)};
  return {list.back(), {}};
}

std::pair<CoinAddressInfo, utils::ERROR> Keystore::GetNetAddrInfo(std::string_view password) {
  std::shared_lock l(lock);
  auto [r, err] = lastChecked(NetAddrs, password, config::ERROR_code_netAddr_password_fail);
  if (err.CheckFail()) return {{}, err};
  // Hands out a copy made under the lock, unlike CreateDHKey, which returns the shared record.
  return {*r, {}};
}

std::pair<CoinAddressInfo, utils::ERROR> Keystore::GetDHAddrInfo(std::string_view password) {
  std::shared_lock l(lock);
  auto [r, err] = lastChecked(DHAddrs, password, config::ERROR_code_dhkey_password_fail);
  if (err.CheckFail()) return {{}, err};
  return {*r, {}};
}

// Changes the newest record only; older entries in NetAddrs keep the password they had.
utils::ERROR Keystore::UpdateNetAddrPwd(std::string_view oldPassword,
                                        std::string_view newPassword) {
  std::unique_lock l(lock);
  auto [r, err] = lastChecked(NetAddrs, oldPassword, config::ERROR_code_netAddr_password_fail);
  if (err.CheckFail()) return err;
  if (auto uerr = r->UpdatePassword(oldPassword, newPassword); uerr.CheckFail()) return uerr;
  publishLocked();
  return Save();
}

utils::ERROR Keystore::UpdateDHKeyPwd(std::string_view oldPassword, std::string_view newPassword) {
  std::unique_lock l(lock);
  auto [r, err] = lastChecked(DHAddrs, oldPassword, config::ERROR_code_dhkey_password_fail);
  if (err.CheckFail()) return err;
  // UpdatePassword works on the record inside DHAddrs, not a copy, so publishLocked and Save pick
  // up the change without anything being put back.
  if (auto uerr = r->UpdatePassword(oldPassword, newPassword); uerr.CheckFail()) return uerr;
  publishLocked();
  return Save();
}

// The shared hold lasts to the end, decryption included: the record reads the keystore's salt,
// which a cover may replace.
std::tuple<std::string, std::string, utils::ERROR> Keystore::GetNetAddrKeyPair(
    std::string_view password) {
  std::shared_lock l(lock);
  auto [r, err] = lastChecked(NetAddrs, password, config::ERROR_code_netAddr_password_fail);
  if (err.CheckFail()) return {{}, {}, err};
  auto [puk, prk, derr] = r->DecryptPrkPuk(password);
  if (derr.CheckFail()) return {{}, {}, derr};
  return {std::move(puk), prk.Str(), {}};
}

std::pair<KeyPair, utils::ERROR> Keystore::GetDhAddrKeyPair(std::string_view password) {
  std::shared_lock l(lock);
  auto [r, err] = lastChecked(DHAddrs, password, config::ERROR_code_dhkey_password_fail);
  if (err.CheckFail()) return {{}, err};
  // The password is needed a second time: lastChecked only confirms it, and the record has to
  // decrypt its pair with it.
  return r->GetDHKeyPair(password);
}

// Works without a password, since the password is what the caller wants back; the private key
// takes its place. Only the newest network record is tried, so the key of an older one is not
// matched against its own record.
std::pair<std::string, utils::ERROR> Keystore::GetPwdByPrk(std::string_view prk) {
  std::shared_lock l(lock);
  if (NetAddrs.empty()) return {{}, Code(config::ERROR_code_addr_not_found)};
  return NetAddrs.back()->prkDecryptPwd(prk);
}

}  // namespace keystore::v2
