#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace morvela::synclog {

// Address byte fields of the user and group records hold either the address bytes or, from
// newer clients, the base58 text of the address. A field longer than this is taken to be text.
inline constexpr size_t kMaxRawAddressLen = 40;
// No base58 text of a well-formed address comes near this; longer input is refused before any
// decoding work is spent on it.
inline constexpr size_t kMaxAddressTextLen = 90;

// The stored text form of an address field: the base58 text of its bytes, the field decoded
// from base58 first when it is longer than kMaxRawAddressLen. A text field that is longer than
// kMaxAddressTextLen or holds a character outside the base58 alphabet is an error, so that no row
// is ever written under an address that was not understood.
platform::error::Result<std::string> AddressText(std::string_view field);

}  // namespace morvela::synclog
