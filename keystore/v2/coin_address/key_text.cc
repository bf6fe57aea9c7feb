/*
 * Converts private keys between bytes and text in the form the coin's name selects, Base58 or
 * hexadecimal, and writes public keys as hexadecimal whatever the coin. Both private-key
 * directions ask FormOf, so a text is read in the same form it was written in. A name without a
 * form gives an empty text one way and an error the other.
 */
#include "keystore/v2/coin_address/key_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/coin_address/registry.h"

namespace keystore::v2::coin_address {
namespace {

constexpr std::array<std::string_view, 9> kBase58Coins = {"BCH",
                                                          "BTC",
                                                          "BTC_NativeSegWit",
                                                          "BTC_NestedSegWit",
                                                          "BTC_Taproot",
                                                          "DOGE",
                                                          "LTC",
                                                          "LTC_NestedSegWit",
                                                          "SOL"};
constexpr std::array<std::string_view, 8> kHexCoins = {"AVAX", "BNB",   "ETC", "ETH",
                                                       "FIL",  "MATIC", "TRX", "XRP"};

enum class Form { kNone, kBase58, kHex };

// Names must match exactly, case included. The custom coin's name is asked for at run time instead
// of standing in a table, and Base58 would win if a name stood in both tables.
Form FormOf(std::string_view coinName) {
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), coinName) != list.end();
  };
  if (in(kBase58Coins)) return Form::kBase58;
  if (in(kHexCoins) || coinName == GetCoinTypeCustom().second) return Form::kHex;
  return Form::kNone;
}

std::string LowerHex(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  s.reserve(2 + 2 * b.size());
  for (uint8_t c : b) {
    // High half first: 0xAB is written as "ab".
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CoinTypeAddressPrkBytesToString(std::span<const uint8_t> b, std::string_view coinName) {
  switch (FormOf(coinName)) {
    case Form::kBase58:
      return adapter::base58::Encode({reinterpret_cast<const char*>(b.data()), b.size()});
    case Form::kHex:
      return LowerHex(b);
    case Form::kNone:
      break;
  }
  return "";
}

platform::error::Result<std::vector<uint8_t>> CoinTypeAddressPrkStringToBytes(
    std::string_view s, std::string_view coinName) {
  switch (FormOf(coinName)) {
    case Form::kBase58: {
      const std::string b = adapter::base58::Decode(s);
      return std::vector<uint8_t>(b.begin(), b.end());
    }
    case Form::kHex:
      return Hex2Bytes(s);
    case Form::kNone:
      break;
  }
  return platform::error::Fail("PrkStringToBytes 未找到实现");
}

std::string CoinTypeAddressPukBytesToString(std::span<const uint8_t> b, std::string_view) {
  return LowerHex(b);
}

platform::error::Result<std::vector<uint8_t>> Hex2Bytes(std::string_view s) {
  size_t pos = 0;  // position in s of the first digit
  // The prefix is optional; an empty text or a bare "0x" passes and gives no bytes.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) pos = 2;
  const std::string_view digits = s.substr(pos);
  const bool odd = digits.size() % 2 == 1;
  std::vector<uint8_t> out;
  out.reserve((digits.size() + 1) / 2);
  // With an odd count the first digit stands alone as the low half of the first byte.
  int high = odd ? 0 : -1;
  for (size_t i = 0; i < digits.size(); ++i) {
    const int v = HexValue(digits[i]);
    if (v < 0) {
      // The position counts the prefix too: in "0x1g" the 'g' is reported at 3.
      return platform::error::Fail(
          fmt::format("Hex2Bytes: invalid hexadecimal character at position {}", pos + i));
    }
    // high is -1 while no first half is waiting, because 0 is a real digit. For "abc" it starts at
    // 0, so 'a' completes 0x0a, then 'b' and 'c' make 0xbc.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace keystore::v2::coin_address
