#pragma once

// The key record of every address and key of a keystore: one key pair encrypted under the
// record's password, its place in the BIP-44 tree, its address, and optionally a password of its
// own and that password escrowed under the private key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keystore/v2/coin_address/address_interface.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/open.h"
#include "keystore/v2/protobuf/wallet.rec.h"
#include "platform/error/error.h"
#include "utils/error.h"

namespace keystore::v2 {

class Keystore;

// A record's keys, opened.
struct OpenedKeys {
  std::string puk;
  secret::Secret prk;
};

// Every method reads the owning keystore's salt and rounds: the caller holds that keystore's lock
// (shared is enough), or owns the keystore alone.
class CoinAddressInfo {
 public:
  // Supplies Salt, Rounds, RoundsTemp and the seed password check; not owned.
  Keystore* keystore = nullptr;
  std::string CoinName;
  uint32_t Purpose = 0;
  uint32_t CoinType = 0;
  uint32_t Account = 0;
  uint32_t Change = 0;
  uint32_t Index = 0;
  std::string Nickname;
  std::shared_ptr<coin_address::AddressInterface> Addr;
  std::string CryptedPuk;
  std::string CryptedPrk;
  mutable SharedText AddrStr;
  std::string PukStr;
  // Empty when the record opens with the seed password.
  std::string CheckHash;
  SharedSecret CheckHashTemp;
  std::string PrkEncryptPwd;
  std::string PrkEncryptPwdCheckHash;
  SharedSecret PrkEncryptPwdCheckHashTemp;

  // The address's text, cached.
  std::string GetAddrStr() const;

  std::pair<bool, utils::ERROR> CheckPassword(std::string_view password);
  // (public key, private key, result); 40002 for a wrong password.
  std::tuple<std::string, secret::Secret, utils::ERROR> DecryptPrkPuk(std::string_view password);
  // Only for records with a password of their own; all or nothing, escrow included.
  utils::ERROR UpdatePassword(std::string_view oldPassword, std::string_view newPassword);
  utils::ERROR prkEncryptionPwd(std::string_view pwd, std::string_view prk);
  std::pair<std::string, utils::ERROR> prkDecryptPwd(std::string_view prk);
  // The first 32 bytes of each decrypted key; keys shorter than that are refused with code 2.
  std::pair<KeyPair, utils::ERROR> GetDHKeyPair(std::string_view password);

  protobuf::CoinAddress Conver() const;
  platform::error::Result<std::string> Proto() const;

  // The key of password: through the record's own check value, or the seed password's when it
  // has none. A mismatch is config::ErrPasswordMismatch.
  platform::error::Result<secret::Secret> openKey(std::string_view password);
  // Both keys under key, the record password's: refused with 40007 unless they are a key pair of
  // the record's coin that gives its stored address. A pair that passed is not checked again
  // while the ciphertexts, the address and the salt stay as they were.
  std::pair<OpenedKeys, utils::ERROR> openKeysWith(std::string_view key);

 private:
  // What the last check of the opened keys vouched for.
  struct Checked {
    std::string salt, puk, prk;
    std::vector<uint8_t> addr;
  };
  Shared<Checked> checked_;

  struct Escrow {
    std::string pwd, check;
    secret::Secret quick;
  };
  platform::error::Result<Escrow> escrowOf(std::string_view pwd, std::string_view prk) const;
};

// A new record from the stored form; the address object comes from the coin's registered builder,
// none when the name has no builder. The record refers to no keystore yet.
std::shared_ptr<CoinAddressInfo> ConverProtoCoinAddr(const protobuf::CoinAddress& rec);

// Lower-case hex.
std::string HexText(std::string_view b);
// The text a private key escrows its record's password under: its hex digits, a secret.
secret::Secret EscrowText(std::string_view prk);

}  // namespace keystore::v2
