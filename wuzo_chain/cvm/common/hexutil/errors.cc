/*
 * Holds the package's shared error values and both builds and takes apart JSON type errors, whose
 * value and type travel only in the message text.
 */
#include "wuzo_chain/cvm/common/hexutil/errors.h"

namespace wuzo_chain::cvm::common::hexutil {

Error ErrEmptyString;
Error ErrSyntax;
Error ErrMissingPrefix;
Error ErrOddLength;
Error ErrEmptyNumber;
Error ErrLeadingZero;
Error ErrUint64Range;
Error ErrUintRange;
Error ErrBig256Range;
int bigWordNibbles = 0;

namespace {

constexpr std::string_view kTypePrefix = "json: cannot unmarshal ";
constexpr std::string_view kTypeInfix = " into value of type ";

}  // namespace

// Success is ruled out first, since it could otherwise equal an entry still in its default state.
bool IsDecError(const Error& err) {
  if (err.ok()) return false;
  for (const Error* e :
       {&ErrEmptyString, &ErrSyntax, &ErrMissingPrefix, &ErrOddLength, &ErrEmptyNumber,
        &ErrLeadingZero, &ErrUint64Range, &ErrUintRange, &ErrBig256Range}) {
    if (err == *e) return true;
  }
  return false;
}

Error JSONTypeError(std::string_view value, std::string_view type, const Error& cause) {
  std::string text(kTypePrefix);
  text.append(value).append(kTypeInfix).append(type);
  return cause.ok() ? Error::New(std::move(text)) : Error::WithCause(std::move(text), cause);
}

std::optional<JSONTypeErrorInfo> AsJSONTypeError(const Error& err) {
  const std::string_view text = err.Text();
  if (!text.starts_with(kTypePrefix)) return std::nullopt;
  // The last infix is the split point, so a value that itself contains the infix stays whole.
  const size_t at = text.rfind(kTypeInfix);
  // Prefix and infix can share a space: in "json: cannot unmarshal into value of type T" the infix
  // starts at 22, inside the 23-character prefix, and the length below would wrap.
  if (at == std::string_view::npos || at < kTypePrefix.size()) return std::nullopt;
  return JSONTypeErrorInfo{std::string(text.substr(kTypePrefix.size(), at - kTypePrefix.size())),
                           std::string(text.substr(at + kTypeInfix.size()))};
}

}  // namespace wuzo_chain::cvm::common::hexutil
