/*
 * Turns an address field, given as raw bytes or as base58 text, into base58 text, telling the two
 * forms apart by length alone.
 */
#include "morvela/synclog/address_text.h"

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/nodeStore/address.h"

namespace morvela::synclog {
namespace {

// Both limits are inclusive: up to 40 bytes is raw, 41 to 90 is decoded as text, and 91 or more is
// refused.
constexpr size_t kRawAddressMax = 40;
constexpr size_t kAddressTextMax = 90;

}  // namespace

platform::error::Result<std::string> AddressText(std::string_view field) {
  if (field.size() <= kRawAddressMax) return quellnet::nodeStore::B58String(field);
  // Refused before decoding: the decoder's work grows with the square of the length.
  if (field.size() > kAddressTextMax) {
    return platform::error::Fail(
        fmt::format("address text of {} characters is too long", field.size()));
  }
  auto raw = keystore::adapter::base58::DecodeChecked(field);
  if (!raw)
    return platform::error::Fail(platform::error::Wrap("address text is not base58", raw.error()));
  return quellnet::nodeStore::B58String(*raw);
}

}  // namespace morvela::synclog
