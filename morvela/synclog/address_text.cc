#include "morvela/synclog/address_text.h"

#include <fmt/format.h>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/nodeStore/address.h"

namespace morvela::synclog {

platform::error::Result<std::string> AddressText(std::string_view field) {
  if (field.size() <= kMaxRawAddressLen) return quellnet::nodeStore::B58String(field);
  if (field.size() > kMaxAddressTextLen) {
    return platform::error::Fail(fmt::format("address text of {} bytes is longer than {}",
                                             field.size(), kMaxAddressTextLen));
  }
  auto bytes = keystore::adapter::base58::DecodeChecked(field);
  if (!bytes) return platform::error::Fail(platform::error::Wrap("address text", bytes.error()));
  return quellnet::nodeStore::B58String(*bytes);
}

}  // namespace morvela::synclog
