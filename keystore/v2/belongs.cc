#include "keystore/v2/belongs.h"

#include "keystore/bip39/wordlists/wordlists.h"
#include "keystore/v2/aes.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/custom_keys.h"
#include "keystore/v2/coin_address/registry.h"
#include "keystore/v2/hkdf_chain.h"
#include "keystore/v2/key_tree.h"
#include "keystore/v2/keystore.h"
#include "platform/crypto/ed25519.h"
#include "utils/bytes.h"

namespace keystore::v2 {

namespace {

using platform::crypto::kEd25519PrivateKeySize;
using platform::crypto::kEd25519PublicKeySize;
using platform::crypto::kEd25519SeedSize;
using platform::crypto::kX25519KeySize;

std::span<const uint8_t> StoredAddress(const CoinAddressInfo& r) {
  if (!r.Addr) return {};
  return r.Addr->Bytes();
}

bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool Ed25519Pair(std::string_view puk, std::string_view prk) {
  return puk.size() == kEd25519PublicKeySize && prk.size() == kEd25519PrivateKeySize &&
         prk.substr(kEd25519SeedSize) == puk && Ed25519Whole(prk);
}

bool X25519Pair(std::string_view puk, std::string_view prk) {
  if (puk.size() != kX25519KeySize || prk.size() != kX25519KeySize) return false;
  auto made = platform::crypto::X25519Base(utils::String2bytes(prk).first<kX25519KeySize>());
  const bool same = utils::Bytes2string(made) == puk;
  secret::Wipe(made);
  return same;
}

// The own coin's address of puk, in either of its forms: a keystore may hold both, after a
// rebuild. The prefix is the stored address's own.
bool OwnCoinAddressOf(std::span<const uint8_t> stored, std::span<const uint8_t> puk) {
  const coin_address::AddressCoin a(std::vector<uint8_t>(stored.begin(), stored.end()));
  const std::string pre = a.GetPre();
  return coin_address::BuildAddr_old(pre, puk) == a || coin_address::BuildAddr(pre, puk) == a;
}

// The network key of seed's chain opens r's escrow to a password under which r holds that key's
// public half.
bool NetRecordFrom(std::string_view seed, const CoinAddressInfo& r, std::string_view salt) {
  auto chain = ChainKeyOf(seed, 1);
  if (!chain) return false;
  auto kp = platform::crypto::Ed25519FromSeed(chain->bytes().first<kEd25519SeedSize>());
  secret::ScopedWipe wipe(kp);
  auto escrowKey = Key32(EscrowText(utils::Bytes2string(kp.privateKey)).view(), salt);
  if (!escrowKey) return false;
  auto [pwd, e1] = DecryptStored(r.PrkEncryptPwd, escrowKey->view(), salt);
  if (e1.CheckFail()) return false;
  auto key = Key32(pwd.view(), salt);
  if (!key) return false;
  auto [puk, e2] = DecryptStored(r.CryptedPuk, key->view(), salt);
  return e2.CheckSuccess() && puk == utils::Bytes2string(kp.publicKey);
}

// The key tree of seed's words in list gives r's own-coin address at r's path.
bool OwnRecordFrom(std::string_view seed, const CoinAddressInfo& r, const bip39::WordList& list) {
  auto words = bip39::NewMnemonic(seed, list);
  if (!words) return false;
  auto [gen, err] = NewKeyTreeGeneratorByMnemonic(words->view());
  if (err.CheckFail()) return false;
  auto node = gen->GetIndexKey(r.Purpose, r.CoinType, r.Account, r.Change, r.Index);
  if (!node) return false;
  auto [puk, prk] = coin_address::ParseKey(node->key);
  secret::ScopedWipe wipe(node->key, prk);
  return OwnCoinAddressOf(StoredAddress(r), puk);
}

}  // namespace

bool Ed25519Whole(std::string_view prk) {
  if (prk.size() != kEd25519PrivateKeySize) return false;
  auto made = platform::crypto::Ed25519FromSeed(utils::String2bytes(prk).first<kEd25519SeedSize>());
  const bool same = utils::Bytes2string(made.privateKey) == prk;
  secret::Wipe(made);
  return same;
}

bool KeysBelong(const CoinAddressInfo& r, std::string_view puk, std::string_view prk) {
  const std::span<const uint8_t> stored = StoredAddress(r);
  const std::string own = coin_address::GetCoinTypeCustom().second;
  const std::string dh = coin_address::GetCoinNameCustomDH();
  // The chain's own records: the network key (Ed25519) and the key-agreement key (X25519).
  if (r.CoinName.empty()) return Ed25519Pair(puk, prk) || X25519Pair(puk, prk);
  if (r.CoinName == own || r.CoinName == dh) {
    if (!(r.CoinName == own ? Ed25519Pair(puk, prk) : X25519Pair(puk, prk))) return false;
    return stored.empty() || OwnCoinAddressOf(stored, utils::String2bytes(puk));
  }
  auto builder = coin_address::GetCoinTypeFactory(r.CoinName);
  if (!builder) return true;
  if (r.CoinName == "SOL") {
    if (!Ed25519Pair(puk, prk)) return false;
    auto [addr, err] = builder->BuildAddress("", utils::String2bytes(puk));
    return stored.empty() || (err.CheckSuccess() && addr && SameBytes(addr->Bytes(), stored));
  }
  // The other coins' builders make the public key and the address again from the private key.
  auto [addr, madePuk, err] = builder->AddressFromPrivateKey("", utils::String2bytes(prk));
  if (err.CheckFail() || utils::Bytes2string(madePuk) != puk) return false;
  return stored.empty() || (addr && SameBytes(addr->Bytes(), stored));
}

bool Keystore::seedBelongsLocked(std::string_view seed) const {
  bool witnessed = false;
  for (const RecordRef& r : NetAddrs) {
    if (!r->CoinName.empty() || r->PrkEncryptPwd.empty()) continue;
    if (NetRecordFrom(seed, *r, Salt)) return true;
    witnessed = true;
    break;
  }
  const CoinAddressInfo* first = nullptr;
  for (const RecordRef& r : Addrs) {
    if (!StoredAddress(*r).empty()) {
      first = r.get();
      break;
    }
  }
  if (first == nullptr) return !witnessed;
  // The words are written in the keystore's list, which is not stored: addresses made from
  // Chinese words read back in English.
  const std::shared_ptr<const bip39::WordList> lists[] = {MnemonicLang, bip39::wordlists::English(),
                                                          bip39::wordlists::ChineseSimplified()};
  for (size_t i = 0; i < std::size(lists); ++i) {
    if (!lists[i] || (i > 0 && lists[i] == lists[0])) continue;
    if (OwnRecordFrom(seed, *first, *lists[i])) return true;
  }
  return false;
}

}  // namespace keystore::v2
