#pragma once

// The chain's own address, AddressCoin: prefix, body (the key hash), a 4-byte check and one last
// byte holding the prefix length. The body is 20 bytes in the short form, 32 in the long form;
// nothing else tells the forms apart.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_interface.h"
#include "platform/error/error.h"

namespace keystore::v2::coin_address {

class AddressCoin final : public AddressInterface {
 public:
  AddressCoin() = default;
  explicit AddressCoin(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

  const std::vector<uint8_t>& Bytes() const override { return b_; }
  bool empty() const { return b_.empty(); }
  // The prefix, then Base58 of body and check, then Base58 of the length byte; "" when empty.
  std::string B58String() const override;
  std::string String() const override { return B58String(); }
  // The prefix text.
  std::string GetPre() const;
  // The body: the bytes between the prefix and the last five.
  std::vector<uint8_t> Data() const override;

  friend bool operator==(const AddressCoin& a, const AddressCoin& b) { return a.b_ == b.b_; }

 private:
  // The prefix length, or -1 when the last byte claims more bytes than there are (a sequence
  // not built here): the accessors then give empty results instead of reading outside.
  int PrefixLength(size_t trailing) const;

  std::vector<uint8_t> b_;
};

// The short form: body RIPEMD-160(SHA-256(pubKey)), check the first 4 bytes of
// SHA-256(SHA-256(pre ‖ body)). With standard hash functions it cannot fail.
AddressCoin BuildAddr_old(std::string_view pre, std::span<const uint8_t> pubKey);

// The long form: body SHA-256(SHA-256(pubKey)), check the first 4 bytes of
// SHA-256(RIPEMD-160(pre ‖ body)). Cannot fail either.
AddressCoin BuildAddr(std::string_view pre, std::span<const uint8_t> pubKey);

// The own coin's address of a key: the short form while config::ShortAddress is on, else the
// long form. Every own-coin address of the key store and its hosts comes from here.
AddressCoin BuildOwnCoinAddr(std::string_view pre, std::span<const uint8_t> pubKey);

// The inverse of B58String, for texts the system wrote itself: lenient, it never looks at the
// check bytes or the body's length, and gives the empty address for a text it cannot split.
AddressCoin AddressFromB58String(std::string_view str);

// For texts typed by users or received from outside: the body must be 20 or 32 bytes and its
// check must match the rule of its form.
platform::error::Result<AddressCoin> AddressFromB58StringChecked(std::string_view str);

}  // namespace keystore::v2::coin_address
