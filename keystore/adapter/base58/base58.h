#pragma once

// Base58 text of byte strings with the Bitcoin alphabet, without check digits: the text form of
// node, user and group addresses.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace keystore::adapter::base58 {

// Never fails; leading zero bytes become leading '1' characters.
std::string Encode(std::string_view bytes);

// The bytes of a base58 text; an empty result when the text holds a character outside the
// alphabet, which cannot be told from the decoding of an empty text (see DecodeChecked).
std::string Decode(std::string_view text);

// As Decode, but a character outside the alphabet is an error naming its position.
platform::error::Result<std::string> DecodeChecked(std::string_view text);

}  // namespace keystore::adapter::base58
