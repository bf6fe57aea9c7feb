#pragma once

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace morvela::synclog {

// The address text of an address byte field of a user, contact or group record. A field of more
// than 40 bytes holds the address as base58 text already: it is decoded and written again with
// B58String, so the stored text is always the canonical one. A shorter field holds the raw
// address bytes. Text that is not base58, or longer than any address text can be (90
// characters), is an error: no row may be written under an empty or mangled address.
platform::error::Result<std::string> AddressText(std::string_view field);

}  // namespace morvela::synclog
