/*
 * Opens, re-encrypts and converts one address record whose public and private key are encrypted
 * under a password-derived key. Passwords are checked through openKey, and calls that need the
 * keys go on to openKeysWith, which decrypts both and verifies that they belong to the record. An
 * escrow holds the password encrypted under the private key, so that key can bring the password
 * back. Conver and ConverProtoCoinAddr carry the record to and from its stored form.
 */
#include "keystore/v2/coin_address_info.h"

#include <algorithm>

#include "keystore/v2/aes.h"
#include "keystore/v2/belongs.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/config/codes.h"
#include "keystore/v2/keystore.h"

namespace keystore::v2 {

using platform::error::Fail;
using platform::error::Result;

namespace {

constexpr char kSharedPassword[] = "该地址与seed使用同一密码，不支持单独修改密码！！";

// Leaves the field unset for an empty value, so a record that shares the seed's password is stored
// without a CheckHash.
void SetInfoBytes(std::optional<std::string>& field, const std::string& v) {
  if (!v.empty()) field = v;
}

}  // namespace

std::string HexText(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  // The loop variable must be unsigned: 0xAB has to give the indexes 10 and 11, where a signed
  // char could give a negative one.
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The form of the private key from which the escrow key is derived. escrowOf and prkDecryptPwd
// must agree on it, or stored escrows no longer open. A 32-byte key gives 64 characters.
secret::Secret EscrowText(std::string_view prk) { return secret::Secret::Take(HexText(prk)); }

std::string CoinAddressInfo::GetAddrStr() const {
  std::string s = AddrStr.Get();
  // The text is worked out on first use and kept; an empty text counts as not yet known.
  if (s.empty() && Addr) {
    s = Addr->String();
    AddrStr.Set(s);
  }
  return s;
}

Result<secret::Secret> CoinAddressInfo::openKey(std::string_view password) {
  // An empty CheckHash means the record has no password of its own and opens with the seed's.
  if (CheckHash.empty()) return keystore->openSeedKeyLocked(password);
  return OpenWith(password, keystore->Salt, keystore->Rounds, keystore->RoundsTemp, CheckHash,
                  CheckHashTemp);
}

// A wrong password is an answer, not an error: false with an empty error. Other failures give
// false with an error, so callers must look at both.
std::pair<bool, utils::ERROR> CoinAddressInfo::CheckPassword(std::string_view password) {
  auto key = openKey(password);
  if (key) return {true, {}};
  if (IsMismatch(key.error())) return {false, {}};
  return {false, SysErr(key.error())};
}

std::tuple<std::string, secret::Secret, utils::ERROR> CoinAddressInfo::DecryptPrkPuk(
    std::string_view password) {
  auto key = openKey(password);
  if (!key) {
    if (IsMismatch(key.error()))
      return {std::string(), secret::Secret(), Code(config::ERROR_code_password_fail)};
    return {std::string(), secret::Secret(), SysErr(key.error())};
  }
  // On failure openKeysWith hands back empty keys, so moving them out before looking at err
  // reveals nothing half-opened.
  auto [keys, err] = openKeysWith(key->view());
  return {std::move(keys.puk), std::move(keys.prk), err};
}

// Expects a key that openKey has already accepted. Both parts must decrypt and match the record
// before either is returned.
std::pair<OpenedKeys, utils::ERROR> CoinAddressInfo::openKeysWith(std::string_view key) {
  const std::string& salt = keystore->Salt;
  auto [puk, e1] = DecryptStored(CryptedPuk, key, salt);
  if (e1.CheckFail()) return {OpenedKeys{}, e1};
  auto [prk, e2] = DecryptStored(CryptedPrk, key, salt);
  if (e2.CheckFail()) return {OpenedKeys{}, e2};
  static const std::vector<uint8_t> kNone;
  const std::vector<uint8_t>& addr = Addr ? Addr->Bytes() : kNone;
  // KeysBelong is skipped only if ciphertexts, salt and address all equal those of the last
  // successful check; a change in one of them brings the check back.
  const bool checked = checked_.Passes([&](const Checked& c) {
    return c.puk == CryptedPuk && c.prk == CryptedPrk && c.salt == salt && c.addr == addr;
  });
  if (!checked) {
    if (!KeysBelong(*this, puk.view(), prk.view())) return {OpenedKeys{}, Damaged()};
    // Set only after success, so a damaged record is checked again, and refused again, at each
    // opening.
    checked_.Set(Checked{salt, CryptedPuk, CryptedPrk, addr});
  }
  return {OpenedKeys{puk.Str(), std::move(prk)}, utils::ERROR{}};
}

// Builds the whole escrow without touching the record, so a caller can still give up when a step
// fails. The password is encrypted under a key from the private key's hex text; the check and the
// quick check let a private key be tested before decryption.
Result<CoinAddressInfo::Escrow> CoinAddressInfo::escrowOf(std::string_view pwd,
                                                          std::string_view prk) const {
  const secret::Secret text = EscrowText(prk);
  auto key = Key32(text.view(), keystore->Salt);
  if (!key) return Fail(key.error());
  auto check = Hash32(text.view(), keystore->Salt, keystore->Rounds);
  if (!check) return Fail(check.error());
  // A RoundsTemp of 0 is raised to 1, so at least one round is run.
  auto quick = Key32(text.view(), keystore->Salt, std::max<uint64_t>(keystore->RoundsTemp, 1));
  if (!quick) return Fail(quick.error());
  auto [enc, err] = EncryptCBC(pwd, key->view(), keystore->Salt);
  if (err.CheckFail()) return Fail(err.String());
  return Escrow{std::move(enc), std::move(*check), std::move(*quick)};
}

utils::ERROR CoinAddressInfo::prkEncryptionPwd(std::string_view pwd, std::string_view prk) {
  auto e = escrowOf(pwd, prk);
  if (!e) return SysErr(e.error());
  // The three fields describe one escrow and change together, after everything that can fail is
  // done.
  PrkEncryptPwdCheckHash = std::move(e->check);
  PrkEncryptPwdCheckHashTemp.Set(std::move(e->quick));
  PrkEncryptPwd = std::move(e->pwd);
  return {};
}

// Recovers the password from the private key: the key is tested against the escrow's check, the
// escrow is decrypted, and the result is tried on the record itself.
std::pair<std::string, utils::ERROR> CoinAddressInfo::prkDecryptPwd(std::string_view prk) {
  auto key = OpenWith(EscrowText(prk).view(), keystore->Salt, keystore->Rounds,
                      keystore->RoundsTemp, PrkEncryptPwdCheckHash, PrkEncryptPwdCheckHashTemp);
  if (!key) {
    if (IsMismatch(key.error())) return {{}, Code(config::ERROR_code_private_key_error)};
    return {{}, SysErr(key.error())};
  }
  auto [pwd, err] = DecryptStored(PrkEncryptPwd, key->view(), keystore->Salt);
  if (err.CheckFail()) return {{}, err};
  // The escrowed password must open this record to the very key that opened the escrow.
  auto recordKey = Key32(pwd.view(), keystore->Salt);
  if (!recordKey) return {{}, SysErr(recordKey.error())};
  auto [own, oerr] = DecryptStored(CryptedPrk, recordKey->view(), keystore->Salt);
  // A failed decryption counts as damage too: the private key was already accepted, so the
  // caller's input is not at fault.
  if (oerr.CheckFail() || !(own == prk)) return {{}, Damaged()};
  return {pwd.Str(), {}};
}

// Works in two stages: everything that can fail is prepared in local values, then the record is
// changed. An error return therefore leaves the old password fully working.
utils::ERROR CoinAddressInfo::UpdatePassword(std::string_view oldPassword,
                                             std::string_view newPassword) {
  // A record under the seed's password cannot move away from it alone, so the call is refused
  // before any key is derived.
  if (CheckHash.empty()) return Code(utils::ERROR_CODE_system_error_self, kSharedPassword);
  auto oldKey = openKey(oldPassword);
  if (!oldKey) {
    if (IsMismatch(oldKey.error())) return Code(config::ERROR_code_password_fail);
    return SysErr(oldKey.error());
  }
  const std::string& salt = keystore->Salt;
  auto newKey = Key32(newPassword, salt);
  if (!newKey) return SysErr(newKey.error());
  // Also verifies the keys against the record, so damaged ones are not encrypted anew under the
  // new password.
  auto [keys, e1] = openKeysWith(oldKey->view());
  if (e1.CheckFail()) return e1;
  const secret::Secret& prk = keys.prk;
  auto [newPuk, e3] = EncryptCBC(keys.puk, newKey->view(), salt);
  if (e3.CheckFail()) return e3;
  auto [newPrk, e4] = EncryptCBC(prk.view(), newKey->view(), salt);
  if (e4.CheckFail()) return e4;
  auto check = Hash32(newPassword, salt, keystore->Rounds);
  if (!check) return SysErr(check.error());
  auto quick = Key32(newPassword, salt, std::max<uint64_t>(keystore->RoundsTemp, 1));
  if (!quick) return SysErr(quick.error());
  std::optional<Escrow> escrow;
  // An existing escrow still holds the old password and must be rebuilt with the new one, or
  // prkDecryptPwd would recover a password that no longer opens the record. Without an escrow none
  // is created.
  if (!PrkEncryptPwd.empty()) {
    auto e = escrowOf(newPassword, prk.view());
    if (!e) return SysErr(e.error());
    escrow = std::move(*e);
  }
  // No step from here on returns an error; ciphertexts, checks and escrow must all belong to the
  // same password.
  CryptedPuk = std::move(newPuk);
  CryptedPrk = std::move(newPrk);
  CheckHash = std::move(*check);
  CheckHashTemp.Set(std::move(*quick));
  if (escrow) {
    PrkEncryptPwdCheckHash = std::move(escrow->check);
    PrkEncryptPwdCheckHashTemp.Set(std::move(escrow->quick));
    PrkEncryptPwd = std::move(escrow->pwd);
  }
  return {};
}

std::pair<KeyPair, utils::ERROR> CoinAddressInfo::GetDHKeyPair(std::string_view password) {
  auto key = openKey(password);
  if (!key) {
    if (IsMismatch(key.error())) return {{}, Code(config::ERROR_code_password_fail)};
    return {{}, SysErr(key.error())};
  }
  auto [keys, err] = openKeysWith(key->view());
  if (err.CheckFail()) return {{}, err};
  // These views point into keys, which has to stay alive until both copies below are done.
  const std::string_view puk = keys.puk, prk = keys.prk.view();
  // A shorter key padded with zeros would be another key, silently.
  if (puk.size() < 32 || prk.size() < 32)
    return {{}, Code(utils::ERROR_CODE_system_error_self, "key-agreement key too short")};
  KeyPair kp;
  std::copy_n(puk.data(), 32, reinterpret_cast<char*>(kp.PublicKey.data()));
  std::copy_n(prk.data(), 32, reinterpret_cast<char*>(kp.PrivateKey.data()));
  return {kp, {}};
}

// The quick checks, the cached address text and the result of the key check are not written out;
// they are working state that can be gained again.
protobuf::CoinAddress CoinAddressInfo::Conver() const {
  protobuf::CoinAddress r;
  r.CoinName = CoinName;
  r.Purpose = Purpose;
  r.CoinType = CoinType;
  r.Account = Account;
  r.Change = Change;
  r.Index = Index;
  r.Nickname = Nickname;
  // An address without bytes is left unset, the same as no address at all.
  if (Addr && !Addr->Bytes().empty())
    r.Addr = std::string(Addr->Bytes().begin(), Addr->Bytes().end());
  SetInfoBytes(r.CryptedPuk, CryptedPuk);
  SetInfoBytes(r.CryptedPrk, CryptedPrk);
  SetInfoBytes(r.CheckHash, CheckHash);
  SetInfoBytes(r.PrkEncryptPwd, PrkEncryptPwd);
  SetInfoBytes(r.PrkEncryptPwdCheckHash, PrkEncryptPwdCheckHash);
  return r;
}

Result<std::string> CoinAddressInfo::Proto() const { return Conver().Marshal(); }

// Rebuilds a record from its stored form without checking its keys; that happens when they are
// first opened. It does not set keystore, which the password methods read through, so that must be
// in place before they are called.
std::shared_ptr<CoinAddressInfo> ConverProtoCoinAddr(const protobuf::CoinAddress& r) {
  auto info = std::make_shared<CoinAddressInfo>();
  info->CoinName = r.CoinName;
  info->Purpose = r.Purpose;
  info->CoinType = r.CoinType;
  info->Account = r.Account;
  info->Change = r.Change;
  info->Index = r.Index;
  info->Nickname = r.Nickname;
  info->CryptedPuk = r.GetCryptedPuk();
  info->CryptedPrk = r.GetCryptedPrk();
  info->CheckHash = r.GetCheckHash();
  info->PrkEncryptPwd = r.GetPrkEncryptPwd();
  info->PrkEncryptPwdCheckHash = r.GetPrkEncryptPwdCheckHash();
  // The coin's builder must be registered before records are loaded. For an unknown name the
  // record is still returned, but without an address object, and GetAddrStr then has nothing to
  // derive a text from.
  if (auto builder = coin_address::GetCoinTypeFactory(r.CoinName)) {
    const std::string& a = r.GetAddr();
    info->Addr = builder->NewAddress(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.data()), a.size()));
  }
  return info;
}

}  // namespace keystore::v2
