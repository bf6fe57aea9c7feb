/*
 * Turns secp256k1 and Ed25519 keys into the addresses of account-style coins. In each builder
 * AddressFromPrivateKey gets the public key, hands it to BuildAddress, and that makes the address
 * bytes and wraps them through NewAddress. BuildPukAndPrk starts from a BIP-32 node instead,
 * except for Solana, whose pair comes from the words through BuildSolPukAndPrk. Private keys are
 * read in one of two ways: StrictPair refuses what is out of range, ReducedPair brings it below
 * the group order first. Failures come back in the ERROR member beside a null address or empty
 * keys, so callers check it before using the rest.
 */
#include "keystore/v2/coin_address/account_builders.h"

#include <fmt/format.h>

#include <array>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/coin_address/other_address.h"
#include "keystore/v2/config/codes.h"
#include "platform/crypto/blake2b.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/keccak.h"
#include "platform/crypto/secp256k1_keys.h"
#include "platform/crypto/sha2.h"
#include "platform/crypto/slip10.h"

namespace keystore::v2::coin_address {
namespace {

using platform::error::Fail;
using platform::error::Result;

// Gives the failures of the crypto calls one code, so only the text tells them apart.
utils::ERROR SysErr(std::string text) {
  return utils::ERROR{utils::ERROR_CODE_system_error_self, std::move(text)};
}

// Only a view: the bytes behind s must outlive the span.
std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A scalar from bytes of any length; 0 has no public key.
Result<std::array<uint8_t, 32>> ReducedKey(std::span<const uint8_t> bytes) {
  auto k = platform::crypto::Secp256k1ReduceScalar(bytes);
  // One non-zero byte is enough to accept the scalar. The group order itself reduces to 32 zero
  // bytes, runs through the loop and ends in the failure below.
  for (uint8_t b : k)
    if (b != 0) return k;
  return Fail("secp256k1: private key is 0 modulo the group order");
}

// (prk, puk) of a key read modulo the group order, the public key compressed or not.
std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> ReducedPair(
    std::span<const uint8_t> bytes, bool compressed) {
  auto k = ReducedKey(bytes);
  if (!k) return {{}, {}, SysErr(k.error().Text())};
  auto puk = platform::crypto::Secp256k1PublicKey(*k, compressed);
  if (!puk) return {{}, {}, SysErr(puk.error().Text())};
  // The private key returned is the reduced scalar, not the input, so a 31-byte input comes back
  // as 32 bytes.
  return {std::vector<uint8_t>(k->begin(), k->end()), AsBytes(*puk), {}};
}

// (prk, puk) of a key that must be exactly 32 bytes from 1 to n - 1.
std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> StrictPair(
    std::span<const uint8_t> bytes) {
  // This call is also the check of length and range: 31 bytes, 0 or the group order fail here, and
  // nothing is reduced.
  auto puk = platform::crypto::Secp256k1PublicKey(bytes, false);
  if (!puk) return {{}, {}, SysErr(puk.error().Text())};
  return {std::vector<uint8_t>(bytes.begin(), bytes.end()), AsBytes(*puk), {}};
}

// Writes 5 bits per character, high bits first, without "=" padding. The byte 0xff gives 31, "7",
// then its last three bits moved up to 11100, which is 28, "4": the text is "74".
std::string Base32Lower(std::string_view bytes) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Bits already written are not cleared; they shift out at the top of the unsigned value and
    // the mask of 31 hides them. At most 4 bits wait here, so no more than 12 are in use.
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  // The 1 to 4 bits left over become the high bits of a last character, filled with zeros on the
  // right.
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

}  // namespace

// The first byte is the 0x04 mark of an uncompressed point, so the hash covers just the two
// 32-byte coordinates. Skipping 12 of the 32 hash bytes leaves the 20 of the account. On an empty
// view substr(1) throws std::out_of_range, which is why the callers check their input first.
std::string PubBsToAddress(std::string_view pubBs) {
  const auto h = platform::crypto::Keccak256(pubBs.substr(1));
  return std::string(reinterpret_cast<const char*>(h.data()) + 12, 20);
}

std::string BuildVerificationCode(std::string_view bs) {
  return platform::crypto::Sha256(platform::crypto::Sha256(bs)).substr(0, 4);
}

std::string blake160(std::string_view data) { return platform::crypto::Blake2b(Span(data), 20); }

// BLAKE2b mixes the digest length into its state, so this is not the start of the 20-byte digest
// of the same data.
std::string blake4(std::string_view data) { return platform::crypto::Blake2b(Span(data), 4); }

// The hash is taken over the 65-byte form, so a 33-byte key is expanded first and both forms of
// one key give the same address.
Result<std::string> pubKeyToFilecoinAddress(std::string_view pubKeyBytes, bool mainnet) {
  std::string key(pubKeyBytes);
  if (key.size() == 33) {
    auto full = platform::crypto::Secp256k1ParsePublicKey(Span(key), false);
    if (!full) return Fail("parse compressed pubkey: " + full.error().Text());
    key = std::move(*full);
  }
  // Catches lengths that were neither 33 nor 65. The message reports the size the caller passed,
  // not that of the local copy.
  if (key.size() != 65) {
    return Fail(
        fmt::format("pubkey must be 65 bytes (uncompressed) or 33 bytes (compressed), got {}",
                    pubKeyBytes.size()));
  }
  const std::string payload = blake160(key);
  // The byte 0x01 goes into the checksum but not into the Base32 part, where the character "1" of
  // the prefix stands for it. The network letter is in neither, so "f1" and "t1" texts of one key
  // differ in that letter alone. The encoded 24 bytes are 192 bits, hence 39 characters and 41
  // with the prefix.
  const std::string checksum = blake4("\x01" + payload);
  return std::string(mainnet ? "f1" : "t1") + Base32Lower(payload + checksum);
}

std::string RippleBase58(std::string_view bytes) {
  // Base58 is positional, so the Bitcoin text maps to the Ripple one character by character.
  static constexpr std::string_view kBitcoin =
      "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  static constexpr std::string_view kRipple =
      "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz";
  // Built once, on the first call. The two alphabets must keep equal length and order, since
  // position i of one maps to position i of the other: "1" becomes "r", "2" becomes "p". Base58
  // letters are ASCII, so 128 entries cover them.
  static const std::array<char, 128> table = [] {
    std::array<char, 128> t{};
    for (size_t i = 0; i < kBitcoin.size(); ++i) t[static_cast<size_t>(kBitcoin[i])] = kRipple[i];
    return t;
  }();
  std::string text = adapter::base58::Encode(bytes);
  for (char& c : text) c = table[static_cast<unsigned char>(c)];
  return text;
}

// Account model.

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressETHBuilder::AddressFromPrivateKey(std::string_view pre,
                                         std::span<const uint8_t> prkKey) const {
  // StrictPair gives the 65-byte form that BuildAddress insists on. The address is built before
  // puk is moved into the result.
  auto [prk, puk, err] = StrictPair(prkKey);
  if (err.CheckFail()) return {nullptr, {}, err};
  auto [addr, aerr] = BuildAddress(pre, puk);
  return {std::move(addr), std::move(puk), std::move(aerr)};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressETHBuilder::BuildAddress(
    std::string_view, std::span<const uint8_t> puk) const {
  // Refuses compressed keys before the parser sees them, because the parser also takes the 33-byte
  // form and PubBsToAddress would then hash the wrong bytes.
  if (puk.size() != 65 || puk[0] != 0x04) {
    return {nullptr, SysErr("secp256k1: public key must be a 65-byte uncompressed point")};
  }
  // Run only for its verdict on whether the bytes are a point of the curve; the parsed copy is not
  // needed, as puk already has the wanted form.
  if (auto p = platform::crypto::Secp256k1ParsePublicKey(puk, false); !p) {
    return {nullptr, SysErr(p.error().Text())};
  }
  return {NewAddress(AsBytes(PubBsToAddress(AsText(puk)))), {}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressETHBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  return StrictPair(key.key);
}

std::string AddressETHBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return MixedCaseText(data);
}

std::shared_ptr<AddressInterface> AddressETHBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  return std::make_shared<ETHAddress>(data);
}

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AccountModelForwarder::AddressFromPrivateKey(std::string_view pre,
                                             std::span<const uint8_t> prkKey) const {
  // The classes derived from this one add no code of their own, so a change to AddressETHBuilder
  // changes their keys and addresses as well.
  return eth_.AddressFromPrivateKey(pre, prkKey);
}
std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AccountModelForwarder::BuildAddress(
    std::string_view addrPre, std::span<const uint8_t> puk) const {
  return eth_.BuildAddress(addrPre, puk);
}
std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AccountModelForwarder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  return eth_.BuildPukAndPrk(key);
}
std::string AccountModelForwarder::GetAddressStr(std::span<const uint8_t> data) const {
  return eth_.GetAddressStr(data);
}
std::shared_ptr<AddressInterface> AccountModelForwarder::NewAddress(
    std::span<const uint8_t> data) const {
  return eth_.NewAddress(data);
}

// TRON.

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressTrxBuilder::AddressFromPrivateKey(std::string_view pre,
                                         std::span<const uint8_t> prkKey) const {
  // A key given from outside must be in range, while BuildPukAndPrk below reduces. The two agree
  // for 32-byte keys from 1 to n - 1; n + 1 is refused here and read as 1 there.
  auto [prk, puk, err] = StrictPair(prkKey);
  if (err.CheckFail()) return {nullptr, {}, err};
  auto [addr, aerr] = BuildAddress(pre, puk);
  return {std::move(addr), std::move(puk), std::move(aerr)};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressTrxBuilder::BuildAddress(
    std::string_view, std::span<const uint8_t> pukBs) const {
  // Keeps an empty key away from PubBsToAddress, which cannot take one.
  if (pukBs.empty()) return {nullptr, SysErr("public key is empty")};
  std::string a(1, static_cast<char>(TronBytePrefix));
  a += PubBsToAddress(AsText(pukBs));
  // The check code covers the prefix and the 20 hash bytes, so it has to be computed after both
  // are in place. The result is 1 + 20 + 4 = 25 bytes.
  a += BuildVerificationCode(a);
  return {NewAddress(AsBytes(a)), {}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressTrxBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  return ReducedPair(key.key, false);
}

std::string AddressTrxBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  // Nothing is added here: data must be the full 25 bytes, prefix and check code included.
  return Base58Text(data);
}

std::shared_ptr<AddressInterface> AddressTrxBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  return std::make_shared<AddressTrx>(data);
}

// XRP Ledger.

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressXRPBuilder::AddressFromPrivateKey(std::string_view pre,
                                         std::span<const uint8_t> prkKey) const {
  // The compressed form is needed because BuildAddress hashes the key bytes as they are; the
  // 65-byte form of the same key would give another address.
  auto [prk, puk, err] = ReducedPair(prkKey, true);
  if (err.CheckFail()) return {nullptr, {}, err};
  auto [addr, aerr] = BuildAddress(pre, puk);
  return {std::move(addr), std::move(puk), std::move(aerr)};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressXRPBuilder::BuildAddress(
    std::string_view, std::span<const uint8_t> puk) const {
  // The leading zero byte is the account prefix and turns into the "r" at the start of the text.
  // With the 20-byte hash and the 4-byte check code the payload is 25 bytes.
  std::string payload(1, '\0');
  payload += platform::crypto::Hash160(AsText(puk));
  payload += BuildVerificationCode(payload);
  // The address object holds the finished text, not the payload, so GetAddressStr below only
  // copies its data.
  return {NewAddress(AsBytes(RippleBase58(payload))), {}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressXRPBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  return ReducedPair(key.key, true);
}

std::string AddressXRPBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return std::string(AsText(data));
}

std::shared_ptr<AddressInterface> AddressXRPBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  return std::make_shared<AddressXRP>(data);
}

// Filecoin.

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressFILBuilder::AddressFromPrivateKey(std::string_view pre,
                                         std::span<const uint8_t> prkKey) const {
  auto [prk, puk, err] = ReducedPair(prkKey, true);
  if (err.CheckFail()) return {nullptr, {}, err};
  auto [addr, aerr] = BuildAddress(pre, puk);
  return {std::move(addr), std::move(puk), std::move(aerr)};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressFILBuilder::BuildAddress(
    std::string_view, std::span<const uint8_t> puk) const {
  // This builder makes main-network addresses only. puk may have 33 or 65 bytes, and what is
  // stored is the text itself.
  auto text = pubKeyToFilecoinAddress(AsText(puk), true);
  if (!text) return {nullptr, SysErr(text.error().Text())};
  return {NewAddress(AsBytes(*text)), {}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressFILBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  return ReducedPair(key.key, true);
}

std::string AddressFILBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return std::string(AsText(data));
}

std::shared_ptr<AddressInterface> AddressFILBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  return std::make_shared<AddressFIL>(data);
}

// Solana.

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressSOLBuilder::BuildSolPukAndPrk(std::string_view mnemonic, uint32_t purpose, uint32_t coinType,
                                     uint32_t account, uint32_t index,
                                     const bip39::WordList& list) const {
  // The words are checked against list before a seed is made, so a sentence from another list ends
  // here with an error.
  auto seed = bip39::NewSeedWithErrorChecking(mnemonic, "", list);
  if (!seed) return {{}, {}, SysErr(seed.error().Text())};
  // All four levels carry the hardened mark because SLIP-10 defines no other derivation for
  // Ed25519. The values 44, 501, 0 and 3 give m/44'/501'/0'/3'.
  const std::string path = fmt::format("m/{}'/{}'/{}'/{}'", purpose, coinType, account, index);
  auto node = platform::crypto::Slip10Ed25519Derive(seed->view(), path);
  if (!node) return {{}, {}, SysErr(node.error().Text())};
  auto pair = platform::crypto::Ed25519FromSeed(node->key);
  secret::ScopedWipe wipe(*node, pair);
  // The private key is 64 bytes, the seed and then its public key, so the second vector repeats
  // the last 32 bytes of the first. Both are copied out before wipe leaves scope.
  return {std::vector<uint8_t>(pair.privateKey.begin(), pair.privateKey.end()),
          std::vector<uint8_t>(pair.privateKey.begin() + 32, pair.privateKey.end()),
          {}};
}

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressSOLBuilder::AddressFromPrivateKey(std::string_view, std::span<const uint8_t> prkKey) const {
  if (prkKey.size() != 64) return {nullptr, {}, {config::ERROR_code_seed_password_fail, ""}};
  // The public key is read from the second half, not derived from the seed, so prkKey must be a
  // whole stored key as BuildSolPukAndPrk returns it.
  std::vector<uint8_t> puk(prkKey.begin() + 32, prkKey.end());
  return {NewAddress(puk), std::move(puk), {}};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressSOLBuilder::BuildAddress(
    std::string_view, std::span<const uint8_t> puk) const {
  // The address is the 32-byte public key itself, with no hash, prefix or check code.
  if (puk.size() != 32) return {nullptr, {config::ERROR_code_seed_password_fail, ""}};
  return {NewAddress(puk), {}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressSOLBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key&) const {
  // The error member reports success here, so a caller has to notice the empty keys.
  return {{}, {}, {}};
}

std::string AddressSOLBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return Base58Text(data);
}

std::shared_ptr<AddressInterface> AddressSOLBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  return std::make_shared<SOLAddress>(data);
}

}  // namespace keystore::v2::coin_address
