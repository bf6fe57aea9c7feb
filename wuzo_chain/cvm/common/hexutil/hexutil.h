#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/common/hexutil/errors.h"

namespace wuzo_chain::cvm::common::hexutil {

using platform::bigint::BigInt;

struct Decoded {
  std::vector<uint8_t> bytes;  // with an error, the bytes decoded before the failing pair
  Error err;
};

// The bytes of a "0x"-prefixed hex text.
Decoded Decode(std::string_view input);
// "0x" and two lower-case digits per byte.
std::string Encode(std::span<const uint8_t> b);
// "0x0", "0x" and the digits without leading zeros, or "-0x" and the magnitude's digits.
std::string EncodeBig(const BigInt& bigint);

// Fills out (whose length is the expected size) from a prefixed hex text; out is written only
// when the whole text is valid.
Error UnmarshalFixedText(std::string_view typname, std::string_view input, std::span<uint8_t> out);
// The same from a JSON value: a string's raw content goes to UnmarshalFixedText.
Error UnmarshalFixedJSON(std::string_view typ, std::string_view input, std::span<uint8_t> out);

// Helpers shared by the readers.
bool Has0xPrefix(std::string_view s);
// The value of a hex digit, -1 for any other character.
int HexDigit(char c);
// The content of a JSON string (raw, no escape processing), false for any other JSON value.
bool IsString(std::string_view input, std::string_view* content);

}  // namespace wuzo_chain::cvm::common::hexutil
