// Other-coin addresses of a keystore, derived from its words.

#include <fmt/format.h>

#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/account_builders.h"
#include "keystore/v2/coin_address/key_text.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/config/config.h"
#include "keystore/v2/keystore.h"
#include "utils/bytes.h"

namespace keystore::v2 {

namespace {

// Creates and manages addresses of coins other than the own coin, each identified by coin name and
// index joined into one string. CreateAddressCoinType picks a builder, SOL having its own route,
// and puts the record in both AddrsOther and addrOtherMap. Reads and changes find records through
// the map, and the two update methods share otherCheckedLocked for lookup and password check.
// Changes hold the lock exclusively and end with publishLocked and Save.
std::string PairKey(std::string_view coinName, uint32_t index) {
  // SOL at index 3 becomes "SOL_3". Creation and lookup must both go through this form, or stored
  // records would not be found.
  return fmt::format("{}_{}", coinName, index);
}

}  // namespace

// SOL has its own builder call that starts from the words and separate path numbers, so it cannot
// use the shared key tree route. Encryption and record layout otherwise match
// buildCoinAddrByCoinType, and the caller must hold the lock.
std::pair<RecordRef, utils::ERROR> Keystore::buildSolCoinAddrByCoinType(
    const coin_address::AddressSOLBuilder& builder, std::string_view nickname,
    std::string_view seedPassword, std::string_view coinAddrPassword, std::string_view coinName,
    uint32_t coinType, uint32_t index) {
  auto [words, err] = exportMnemonic(seedPassword);
  if (err.CheckFail()) {
    LogErr(err);
    return {nullptr, err};
  }
  // The same rule as for other coins: the address password must equal the seed password, tested
  // once the words have been opened.
  if (coinAddrPassword != seedPassword)
    return {nullptr, Code(config::ERROR_code_addr_password_unequal_seed_password)};
  auto key = Key32(coinAddrPassword, Salt);
  if (!key) return {nullptr, SysErr(key.error())};
  // The registry's type includes the hardened offset, but this builder is given plain numbers. A
  // type of kCoinTypeHardened + 7, say, is passed and stored as 7.
  const uint32_t solType = coinType - coin_address::kCoinTypeHardened;
  // The words are checked against this keystore's own list, not the process's current one.
  const bip39::WordList& list = MnemonicLang ? *MnemonicLang : *bip39::GetWordList();
  auto [prk, puk, berr] = builder.BuildSolPukAndPrk(words.view(), 44, solType, 0, index, list);
  // Comes before the berr check so the private key is wiped on every way out, including a failed
  // build.
  secret::ScopedWipe wipe(prk);
  if (berr.CheckFail()) {
    LogErr(berr);
    return {nullptr, berr};
  }
  auto [addr, aerr] = builder.BuildAddress(GetAddrPre(), puk);
  if (aerr.CheckFail()) return {nullptr, aerr};
  auto [cPuk, e1] = EncryptCBC(utils::Bytes2string(puk), key->view(), Salt);
  if (e1.CheckFail()) return {nullptr, e1};
  auto [cPrk, e2] = EncryptCBC(utils::Bytes2string(prk), key->view(), Salt);
  if (e2.CheckFail()) return {nullptr, e2};
  auto r = std::make_shared<CoinAddressInfo>();
  r->keystore = this;
  r->CoinName = std::string(coinName);
  // Stores the plain path numbers given to the builder: 44, solType, 0, 0, index. No hardened bit
  // is set, unlike in records from buildCoinAddrByCoinType.
  r->Purpose = 44;
  r->CoinType = solType;
  r->Account = 0;
  r->Change = 0;
  r->Index = index;
  r->Nickname = std::string(nickname);
  r->Addr = std::move(addr);
  r->CryptedPuk = std::move(cPuk);
  r->CryptedPrk = std::move(cPrk);
  return {r, {}};
}

// The caller chooses the index, so gaps are allowed and duplicates have to be refused, whereas
// own-coin addresses are numbered automatically.
std::pair<RecordRef, utils::ERROR> Keystore::CreateAddressCoinType(
    std::string_view nickname, std::string_view seedPassword, std::string_view coinAddrPassword,
    std::string_view coinName, uint32_t addressIndex) {
  // Held from the duplicate check to the insertion, so two calls for the same coin and index
  // cannot both pass the check.
  std::unique_lock l(lock);
  if (Version == config::VERSION_v1) return {nullptr, Code(config::ERROR_code_version_old)};
  const std::string own = coin_address::GetCoinTypeCustom().second;
  // The own coin and the agreement key live in other lists with their own numbering, so both names
  // are turned away here with a message naming the method to use.
  if (coinName == own) {
    return {nullptr, Code(config::ERROR_code_coin_type_addr_not_achieve,
                          fmt::format("创建{}地址请使用CreateCoinAddr方法", own))};
  }
  const std::string dh = coin_address::GetCoinNameCustomDH();
  if (coinName == dh) {
    return {nullptr, Code(config::ERROR_code_coin_type_addr_not_achieve,
                          fmt::format("创建{}地址请使用CreateDHKey方法", dh))};
  }
  const std::string pairKey = PairKey(coinName, addressIndex);
  // Checked before any key is derived. The same coin at another index is a different entry:
  // "SOL_0" does not block "SOL_1".
  if (addrOtherMap.contains(pairKey))
    return {nullptr, Code(config::ERROR_code_address_already_exists)};
  auto builder = coin_address::GetCoinTypeFactory(coinName);
  const uint32_t coinType = coin_address::GetCoinType(coinName);
  std::pair<RecordRef, utils::ERROR> made;
  if (coinName == "SOL") {
    // An unknown name gives a null builder, and dynamic_cast of null is null, so this one test
    // covers both a missing builder and one of the wrong type.
    const auto* sol = dynamic_cast<const coin_address::AddressSOLBuilder*>(builder.get());
    if (sol == nullptr) return {nullptr, Code(config::ERROR_code_coin_type_addr_not_achieve)};
    made = buildSolCoinAddrByCoinType(*sol, nickname, seedPassword, coinAddrPassword, coinName,
                                      coinType, addressIndex);
  } else {
    if (!builder) return {nullptr, Code(config::ERROR_code_coin_type_addr_not_achieve)};
    made = buildCoinAddrByCoinType(*builder, nickname, seedPassword, coinAddrPassword, coinName,
                                   coinType, addressIndex);
  }
  if (made.second.CheckFail()) return {nullptr, made.second};
  // Reached only with a finished record, so list and map gain the same entry together and a failed
  // build leaves both as they were.
  AddrsOther.push_back(made.first);
  addrOtherMap[pairKey] = made.first;
  publishLocked();
  if (auto serr = Save(); serr.CheckFail()) return {nullptr, serr};
  return {made.first, {}};
}

// Looks up by coin name and index, then lets DecryptPrkPuk judge the password. The coin name also
// selects the text form of the private key.
std::tuple<std::string, std::string, std::string, utils::ERROR> Keystore::GetAddressKeyCoinType(
    std::string_view password, std::string_view coinName, uint32_t addressIndex) {
  std::shared_lock l(lock);
  auto it = addrOtherMap.find(PairKey(coinName, addressIndex));
  if (it == addrOtherMap.end())
    return {{}, {}, {}, Code(config::ERROR_code_addr_not_found, "未找到此地址")};
  auto [puk, prk, err] = it->second->DecryptPrkPuk(password);
  if (err.CheckFail()) return {{}, {}, {}, err};
  return {it->second->Addr ? it->second->Addr->String() : "",
          "0x" + HexText(puk),
          coin_address::CoinTypeAddressPrkBytesToString(prk.bytes(), coinName),
          {}};
}

// Returns the stored record itself, so what a caller writes through it lands in the keystore. It
// takes no lock; both callers hold it exclusively because they go on to write.
std::pair<RecordRef, utils::ERROR> Keystore::otherCheckedLocked(std::string_view coinName,
                                                                uint32_t index,
                                                                std::string_view password) {
  auto it = addrOtherMap.find(PairKey(coinName, index));
  if (it == addrOtherMap.end()) return {nullptr, Code(config::ERROR_code_addr_not_found)};
  auto [ok, err] = it->second->CheckPassword(password);
  if (err.CheckFail()) return {nullptr, err};
  if (!ok) return {nullptr, Code(config::ERROR_code_coinAddr_password_fail)};
  return {it->second, {}};
}

utils::ERROR Keystore::UpdateCoinTypeAddressNickname(std::string_view coinName, uint32_t index,
                                                     std::string_view password,
                                                     std::string_view nickname) {
  std::unique_lock l(lock);
  auto [r, err] = otherCheckedLocked(coinName, index, password);
  if (err.CheckFail()) return err;
  // Only the label changes; the map key is built from coin name and index, so the entry stays
  // where it is.
  r->Nickname = std::string(nickname);
  publishLocked();
  return Save();
}

utils::ERROR Keystore::UpdateCoinTypeAddressPwd(std::string_view coinName, uint32_t index,
                                                std::string_view oldPassword,
                                                std::string_view newPassword) {
  std::unique_lock l(lock);
  auto [r, err] = otherCheckedLocked(coinName, index, oldPassword);
  if (err.CheckFail()) return err;
  // An error here returns before publishLocked and Save, so a failed password change is neither
  // published nor written out.
  if (auto uerr = r->UpdatePassword(oldPassword, newPassword); uerr.CheckFail()) return uerr;
  publishLocked();
  return Save();
}

}  // namespace keystore::v2
