#pragma once

// The address types of the other coins. Each holds its stored bytes; they differ only in how
// those bytes become text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_interface.h"

namespace keystore::v2::coin_address {

// Stored bytes whose text is their Base58 form, which B58String gives as well.
class Base58Address final : public AddressInterface {
 public:
  explicit Base58Address(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  std::string B58String() const override { return String(); }
  const std::vector<uint8_t>& Bytes() const override { return b_; }
  std::vector<uint8_t> Data() const override { return b_; }
  std::string String() const override;

 private:
  std::vector<uint8_t> b_;
};

// Stored bytes that are the address text itself; no Base58 form.
class TextAddress final : public AddressInterface {
 public:
  explicit TextAddress(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  std::string B58String() const override { return {}; }
  const std::vector<uint8_t>& Bytes() const override { return b_; }
  std::vector<uint8_t> Data() const override { return b_; }
  std::string String() const override { return std::string(b_.begin(), b_.end()); }

 private:
  std::vector<uint8_t> b_;
};

// The 20-byte account of the account-model coins, shown in mixed-case checksummed hex.
class ETHAddress final : public AddressInterface {
 public:
  explicit ETHAddress(std::span<const uint8_t> b) : b_(b.begin(), b.end()) {}
  std::string B58String() const override { return {}; }
  const std::vector<uint8_t>& Bytes() const override { return b_; }
  std::vector<uint8_t> Data() const override { return b_; }
  std::string String() const override;

 private:
  std::vector<uint8_t> b_;
};

using AddressBTC = Base58Address;
using AddressBTCNestedSegWit = Base58Address;
using AddressLTC = Base58Address;
using AddressDOGE = Base58Address;
using AddressTrx = Base58Address;
using SOLAddress = Base58Address;
using AddressBTCNativeSegWit = TextAddress;
using AddressBTCTaproot = TextAddress;
using AddressLTCNestedSegWit = TextAddress;
using AddressBCH = TextAddress;
using AddressXRP = TextAddress;
using AddressFIL = TextAddress;

std::string Base58Text(std::span<const uint8_t> data);

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline std::vector<uint8_t> AsBytes(std::string_view s) { return {s.begin(), s.end()}; }

// "0x" and the mixed-case hex of the last 20 bytes of data, left-padded with zero bytes when
// shorter.
std::string MixedCaseText(std::span<const uint8_t> data);

}  // namespace keystore::v2::coin_address
