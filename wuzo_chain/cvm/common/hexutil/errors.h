#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace wuzo_chain::cvm::common::hexutil {

using platform::error::Error;

// The package's fixed errors, compared by identity; made by Init.
extern Error ErrEmptyString;
extern Error ErrSyntax;
extern Error ErrMissingPrefix;
extern Error ErrOddLength;
extern Error ErrEmptyNumber;
extern Error ErrLeadingZero;
extern Error ErrUint64Range;
extern Error ErrUintRange;
extern Error ErrBig256Range;

// Width of Uint in bits.
inline constexpr int uintBits = 64;
// Hex digits per machine word of the big-integer reader, found by Init.
extern int bigWordNibbles;

// True for the nine fixed errors above.
bool IsDecError(const Error& err);

// A JSON value that does not fit its target type: `value` describes the value ("non-string", or
// the text of the error its content gave), `type` names the target. A cause stays reachable.
Error JSONTypeError(std::string_view value, std::string_view type, const Error& cause = {});
struct JSONTypeErrorInfo {
  std::string Value;
  std::string Type;
};
// The description and type of a JSON type error, nothing for any other error.
std::optional<JSONTypeErrorInfo> AsJSONTypeError(const Error& err);

}  // namespace wuzo_chain::cvm::common::hexutil
