#pragma once

// The chain's own address, AddressCoin: prefix, body (the key hash), a 4-byte check and one last
// byte holding the prefix length. This room starts with the layout, its accessors and the
// short-form builder; the long form, the text parser and the key builders come with the rest of
// the key store's own-coin addresses.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keystore::v2::coin_address {

class AddressCoin {
 public:
  AddressCoin() = default;
  explicit AddressCoin(std::vector<uint8_t> bytes) : b_(std::move(bytes)) {}

  const std::vector<uint8_t>& Bytes() const { return b_; }
  bool empty() const { return b_.empty(); }
  // The prefix, then Base58 of body and check, then Base58 of the length byte; "" when empty.
  std::string B58String() const;
  std::string String() const { return B58String(); }
  // The prefix text.
  std::string GetPre() const;
  // The body: the bytes between the prefix and the last five.
  std::vector<uint8_t> Data() const;

  friend bool operator==(const AddressCoin&, const AddressCoin&) = default;

 private:
  // The prefix length, or -1 when the last byte claims more bytes than there are (a sequence
  // not built here): the accessors then give empty results instead of reading outside.
  int PrefixLength(size_t trailing) const;

  std::vector<uint8_t> b_;
};

// The short form: body RIPEMD-160(SHA-256(pubKey)), check the first 4 bytes of
// SHA-256(SHA-256(pre ‖ body)). With standard hash functions it cannot fail.
AddressCoin BuildAddr_old(std::string_view pre, std::span<const uint8_t> pubKey);

}  // namespace keystore::v2::coin_address
