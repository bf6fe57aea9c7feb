/*
 * Turns stored address bytes into the text that is shown: plain Base58 for Base58Address, and hex
 * whose letter case carries a checksum for ETHAddress.
 */
#include "keystore/v2/coin_address/other_address.h"

#include <array>

#include "keystore/adapter/base58/base58.h"
#include "platform/crypto/keccak.h"

namespace keystore::v2::coin_address {

std::string Base58Text(std::span<const uint8_t> data) {
  return adapter::base58::Encode({reinterpret_cast<const char*>(data.data()), data.size()});
}

std::string MixedCaseText(std::span<const uint8_t> data) {
  std::array<uint8_t, 20> a{};
  if (data.size() > a.size()) data = data.last(a.size());
  // Right-aligned, so missing bytes become leading zeros: 19 bytes fill a[1] to a[19] and a[0]
  // stays 0.
  std::copy(data.begin(), data.end(), a.end() - data.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : a) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  // A letter is upper case where the matching nibble of the hash of the lower-case hex is 8 or
  // more.
  const auto h = platform::crypto::Keccak256(std::string_view(hex));
  for (size_t i = 0; i < hex.size(); ++i) {
    // Two characters share one hash byte, high half first: character 5 is judged by the low half
    // of h[2].
    const uint8_t nibble = i % 2 == 0 ? h[i / 2] >> 4 : h[i / 2] & 15;
    if (hex[i] >= 'a' && nibble >= 8) hex[i] = static_cast<char>(hex[i] - 'a' + 'A');
  }
  return "0x" + hex;
}

std::string Base58Address::String() const { return Base58Text(b_); }

std::string ETHAddress::String() const { return MixedCaseText(b_); }

}  // namespace keystore::v2::coin_address
