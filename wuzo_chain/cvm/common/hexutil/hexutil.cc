/*
 * Converts between prefixed hex text and bytes, and writes big integers as hex. Decode grows a
 * vector and keeps what it read before an error, while the fixed-size readers check the whole text
 * before filling the caller's buffer. The JSON reader strips the quotes, passes the content to the
 * text reader and wraps the package's fixed errors with the target type.
 */
#include "wuzo_chain/cvm/common/hexutil/hexutil.h"

#include <fmt/format.h>

namespace wuzo_chain::cvm::common::hexutil {

bool Has0xPrefix(std::string_view s) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsString(std::string_view input, std::string_view* content) {
  // The size check also rejects a lone quote, which would be both front and back.
  if (input.size() < 2 || input.front() != '"' || input.back() != '"') return false;
  *content = input.substr(1, input.size() - 2);
  return true;
}

// A bare "0x" gives no bytes and no error.
Decoded Decode(std::string_view input) {
  Decoded d;
  if (input.empty()) {
    d.err = ErrEmptyString;
    return d;
  }
  if (!Has0xPrefix(input)) {
    d.err = ErrMissingPrefix;
    return d;
  }
  const std::string_view digits = input.substr(2);
  d.bytes.reserve(digits.size() / 2);
  size_t i = 0;
  for (; i + 1 < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]), lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) {
      d.err = ErrSyntax;
      return d;
    }
    d.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  // A bad last digit is reported in preference to the odd count.
  if (i < digits.size()) d.err = HexDigit(digits[i]) < 0 ? ErrSyntax : ErrOddLength;
  return d;
}

std::string Encode(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = "0x";
  s.reserve(2 + 2 * b.size());
  for (uint8_t c : b) {
    s.push_back(kDigits[c >> 4]);
    s.push_back(kDigits[c & 15]);
  }
  return s;
}

std::string EncodeBig(const BigInt& bigint) {
  const int sign = bigint.Sign();
  if (sign == 0) return "0x0";
  // Taking the magnitude keeps the minus ahead of the prefix: -255 becomes "-0xff".
  return (sign < 0 ? "-0x" : "0x") + bigint.Abs().Text(16);
}

Error UnmarshalFixedText(std::string_view typname, std::string_view input, std::span<uint8_t> out) {
  std::string_view raw;
  // Empty input skips the prefix check and counts as zero digits, so it passes only when out is
  // empty too.
  if (!input.empty()) {
    if (!Has0xPrefix(input)) return ErrMissingPrefix;
    raw = input.substr(2);
    if (raw.size() % 2 != 0) return ErrOddLength;
  }
  if (raw.size() != 2 * out.size()) {
    return Error::New(fmt::format("hex string has length {}, want {} for {}", raw.size(),
                                  2 * out.size(), typname));
  }
  // A separate pass before any write, so a bad digit near the end leaves out untouched.
  for (char c : raw) {
    if (HexDigit(c) < 0) return ErrSyntax;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(HexDigit(raw[2 * i]) << 4 | HexDigit(raw[2 * i + 1]));
  }
  return {};
}

Error UnmarshalFixedJSON(std::string_view typ, std::string_view input, std::span<uint8_t> out) {
  std::string_view content;
  if (!IsString(input, &content)) return JSONTypeError("non-string", typ);
  Error err = UnmarshalFixedText(typ, content, out);
  // A length mismatch is not one of the fixed errors, so it is returned unwrapped, as success is.
  if (IsDecError(err)) return JSONTypeError(err.Text(), typ, err);
  return err;
}

}  // namespace wuzo_chain::cvm::common::hexutil
