/*
 * Derives keys and addresses for a family of coins with one class, whose kind picks the version
 * bytes, the text encoding and the stored form. BuildPukAndPrk writes the private key as raw WIF;
 * AddressFromPrivateKey parses such bytes, derives the compressed public key and goes on through
 * BuildAddress. Addresses end in NewAddress, which wraps the stored bytes. StoresBase58 has to
 * agree with what BuildAddress stores for each kind, or stored addresses print wrongly.
 */
#include "keystore/v2/coin_address/bitcoin_builders.h"

#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/coin_address/bitcoin_encoding.h"
#include "keystore/v2/coin_address/other_address.h"
#include "keystore/v2/coin_address/wif.h"
#include "platform/crypto/secp256k1_keys.h"
#include "platform/crypto/sha2.h"

namespace keystore::v2::coin_address {
namespace {

using Kind = BitcoinFamilyBuilder::Kind;
using platform::crypto::Hash160;

utils::ERROR BtcSysErr(std::string text) {
  return utils::ERROR{utils::ERROR_CODE_system_error_self, std::move(text)};
}

// Picks the version for writing a WIF only; reading one accepts other coins' versions too. The
// default covers the four BTC kinds, which share one parameter set.
const Params& WifParams(Kind k) {
  switch (k) {
    case Kind::LTC:
    case Kind::LTCNestedSegWit:
      return LTCParams;
    case Kind::DOGE:
      return DOGEParams;
    case Kind::BCH:
      return BCHParams;
    default:
      return BTCParams;
  }
}

std::string WitnessScript(std::string_view puk) {
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the literal at
  // once. The script is witness version 0, a push of 20 (0x14) and the 20-byte hash: 22 bytes.
  return std::string("\x00\x14", 2) + Hash160(puk);
}

// The CashAddr prefix of the network a parameter set names.
std::string_view CashAddrPrefix(const Params& net) {
  return net.Name == "mainnet" ? "bitcoincash" : "bchtest";
}

std::pair<std::string, utils::ERROR> TaprootText(std::string_view puk) {
  auto x =
      platform::crypto::Secp256k1XOnly({reinterpret_cast<const uint8_t*>(puk.data()), puk.size()});
  if (!x) return {{}, BtcSysErr("ParsePubKey error: " + x.error().Text())};
  // The tweak commits to the x coordinate alone, with no script tree, so the output can be spent
  // by key only.
  const std::string t = taggedHash("TapTweak", AsText(*x));
  const auto tweak =
      platform::crypto::Secp256k1ReduceScalar({reinterpret_cast<const uint8_t*>(t.data()), 32});
  auto q = platform::crypto::Secp256k1XOnlyTweakAdd(*x, tweak);
  if (!q) return {{}, BtcSysErr("tweaked pubkey is point at infinity")};
  auto text = encodeTaprootAddress(AsText(*q), BTCParams);
  if (!text) return {{}, BtcSysErr("Address error: " + text.error().Text())};
  return {*text, {}};
}

}  // namespace

// LTCNestedSegWit is left out although its address is Base58 too: BuildAddress encodes it first
// and stores the text.
bool BitcoinFamilyBuilder::StoresBase58() const {
  return kind_ == Kind::BTC || kind_ == Kind::BTCNestedSegWit || kind_ == Kind::LTC ||
         kind_ == Kind::DOGE;
}

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
BitcoinFamilyBuilder::AddressFromPrivateKey(std::string_view pre,
                                            std::span<const uint8_t> prkKey) const {
  auto wif = ParseWIF(prkKey);
  if (!wif) return {nullptr, {}, BtcSysErr(wif.error().Text())};
  // The compression flag of the WIF is not looked at: the key is derived compressed, so a WIF
  // marked uncompressed leads to the same address.
  auto puk = platform::crypto::Secp256k1PublicKey(wif->key, true);
  if (!puk) return {nullptr, {}, BtcSysErr(puk.error().Text())};
  auto [addr, err] = BuildAddress(pre, AsBytes(*puk));
  return {std::move(addr), AsBytes(*puk), std::move(err)};
}

// The caller's prefix is ignored, because the version byte or text prefix comes from the coin's
// parameters. Apart from Taproot, the key is hashed as given without being parsed, so the 33-byte
// and 65-byte forms of one key give different addresses.
std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BitcoinFamilyBuilder::BuildAddress(
    std::string_view, std::span<const uint8_t> pukBytes) const {
  const std::string_view puk = AsText(pukBytes);
  std::string stored;
  switch (kind_) {
    case Kind::BTC:
      stored = versionByteAddHashByCreateAddress(BTCParams.PubKeyHashAddrID, Hash160(puk));
      break;
    case Kind::BTCNestedSegWit:
      // The hash is taken over the witness script, not over the key, which is what makes this a
      // script-hash address.
      stored = versionByteAddHashByCreateAddress(BTCParams.ScriptHashAddrID,
                                                 Hash160(WitnessScript(puk)));
      break;
    case Kind::LTC:
      stored = versionByteAddHashByCreateAddress(LTCParams.PubKeyHashAddrID, Hash160(puk));
      break;
    case Kind::DOGE:
      stored = versionByteAddHashByCreateAddress(DOGEParams.PubKeyHashAddrID, Hash160(puk));
      break;
    case Kind::LTCNestedSegWit:
      stored = adapter::base58::Encode(versionByteAddHashByCreateAddress(
          LTCParams.ScriptHashAddrID, Hash160(WitnessScript(puk))));
      break;
    case Kind::BTCNativeSegWit: {
      auto text = encodeSegWitAddress(BTCParams.Bech32HRPSegwit, 0, Hash160(puk));
      if (!text) {
        return {nullptr,
                BtcSysErr("failed to generate native segwit address: " + text.error().Text())};
      }
      stored = *text;
      break;
    }
    case Kind::BTCTaproot: {
      auto [text, err] = TaprootText(puk);
      if (err.CheckFail()) return {nullptr, err};
      stored = text;
      break;
    }
    case Kind::BCH:
      stored = EncodeCashAddr(CashAddrPrefix(BTCParams), 0, Hash160(puk));
      break;
  }
  return {NewAddress(AsBytes(stored)), {}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
BitcoinFamilyBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  // The derived bytes are reduced to a scalar first, so the public key and the WIF come from the
  // same value. Zero has no public key and ends in the error below.
  const PrivateKey k = platform::crypto::Secp256k1ReduceScalar(key.key);
  auto puk = platform::crypto::Secp256k1PublicKey(k, true);
  if (!puk) return {{}, {}, BtcSysErr(puk.error().Text())};
  // The raw WIF is 38 bytes: version, 32 key bytes, compression mark and 4 check bytes.
  return {CreateWIF(k, WifParams(kind_), true), AsBytes(*puk), {}};
}

std::string BitcoinFamilyBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return StoresBase58() ? Base58Text(data) : std::string(AsText(data));
}

std::shared_ptr<AddressInterface> BitcoinFamilyBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  // The bytes are taken without a test; an empty input gives an address whose text is "".
  if (StoresBase58()) return std::make_shared<Base58Address>(data);
  return std::make_shared<TextAddress>(data);
}

}  // namespace keystore::v2::coin_address
