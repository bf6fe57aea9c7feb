/*
 * Converts byte lists and numbers to and from "0x" text, and reads them from JSON strings and
 * GraphQL values. The text readers do the checking; each JSON reader strips the quotes in
 * UnmarshalJSONString and hands the content to its type's text reader. Strings from GraphQL take
 * the same text path, except for Bytes, which uses Decode. Values are assigned only after the
 * checks pass. The error values and bigWordNibbles come from Init, which must run first.
 */
#include "wuzo_chain/cvm/common/hexutil/json.h"

#include <fmt/format.h>

#include "wuzo_chain/cvm/common/hexutil/hexutil.h"

namespace wuzo_chain::cvm::common::hexutil {
namespace {

// Number text checks shared by Big, Uint64 and Uint, in their order: the digits on success.
// An empty text gives an empty digit list and no error.
Error CheckNumberText(std::string_view input, size_t maxDigits, const Error& rangeErr,
                      std::string_view* digits) {
  *digits = {};
  // Callers turn the empty digit list into zero.
  if (input.empty()) return {};
  if (!Has0xPrefix(input)) return ErrMissingPrefix;
  const std::string_view raw = input.substr(2);
  if (raw.empty()) return ErrEmptyNumber;
  // A single "0" is allowed, but "0x0g" fails here before its g is examined.
  if (raw.size() > 1 && raw[0] == '0') return ErrLeadingZero;
  // With leading zeros refused, the digit count alone bounds the value: 16 digits reach at most
  // 2^64 - 1.
  if (raw.size() > maxDigits) return rangeErr;
  // After this loop the callers can use HexDigit without checking for a negative result.
  for (char c : raw) {
    if (HexDigit(c) < 0) return ErrSyntax;
  }
  *digits = raw;
  return {};
}

Error UnmarshalUint64Text(std::string_view input, const Error& rangeErr, uint64_t* out) {
  std::string_view digits;
  if (Error err = CheckNumberText(input, 16, rangeErr, &digits)) return err;
  uint64_t v = 0;
  // Each digit shifts in four bits, so "1ab" goes 0x1, 0x1a, 0x1ab; 16 digits at most means that
  // no bits are lost.
  for (char c : digits) v = v << 4 | static_cast<uint64_t>(HexDigit(c));
  *out = v;
  return {};
}

// The JSON reader of every value type, around its text reader.
template <class TextReader>
Error UnmarshalJSONString(std::string_view input, std::string_view type, TextReader read) {
  std::string_view content;
  if (!IsString(input, &content)) return JSONTypeError("non-string", type);
  Error err = read(content);
  // Only decoding errors gain the type name; the original is passed along so that callers can
  // still match it.
  if (IsDecError(err)) return JSONTypeError(err.Text(), type, err);
  return err;
}

std::string EncodeUint64(uint64_t v) { return fmt::format("0x{:x}", v); }

}  // namespace

std::string Bytes::MarshalText() const { return Encode(v); }

Error Bytes::UnmarshalText(std::string_view input) {
  if (input.empty()) {
    // Empty text is a valid empty list here, whereas UnmarshalGraphQL reports ErrEmptyString for
    // it.
    v.clear();
    return {};
  }
  if (!Has0xPrefix(input)) return ErrMissingPrefix;
  const std::string_view raw = input.substr(2);
  if (raw.size() % 2 != 0) return ErrOddLength;
  // Decoding into a separate list keeps v intact if a later pair is bad.
  std::vector<uint8_t> out(raw.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(raw[2 * i]), lo = HexDigit(raw[2 * i + 1]);
    if (hi < 0 || lo < 0) return ErrSyntax;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  v = std::move(out);
  return {};
}

Error Bytes::UnmarshalJSON(std::string_view input) {
  return UnmarshalJSONString(input, "Bytes", [this](auto s) { return UnmarshalText(s); });
}

Error Bytes::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) {
    Decoded d = Decode(*s);
    // Decode can return bytes along with an error, so they are taken only after this test.
    if (d.err) return d.err;
    v = std::move(d.bytes);
    return {};
  }
  return Error::New(fmt::format("unexpected type {} for Bytes", TypeName(input)));
}

std::string Big::MarshalText() const { return EncodeBig(v); }

Error Big::UnmarshalText(std::string_view input) {
  std::string_view digits;
  if (Error err = CheckNumberText(input, 64, ErrBig256Range, &digits)) return err;
  // One machine word per group of bigWordNibbles digits, from the right.
  const size_t n = static_cast<size_t>(bigWordNibbles);
  // Rounds up: 25 digits at 16 per word give (25 + 15) / 16 = 2 words.
  std::vector<uint64_t> words((digits.size() + n - 1) / n);
  // Word 0 takes the rightmost digits. With 25 digits, end goes 25, 9, 0; the min keeps the
  // unsigned value from wrapping on the short last group.
  for (size_t w = 0, end = digits.size(); w < words.size(); ++w, end -= std::min(end, n)) {
    uint64_t word = 0;
    for (size_t i = end > n ? end - n : 0; i < end; ++i) {
      word = word << 4 | static_cast<uint64_t>(HexDigit(digits[i]));
    }
    words[w] = word;
  }
  v = BigInt::FromLimbs(words);
  return {};
}

Error Big::UnmarshalJSON(std::string_view input) {
  return UnmarshalJSONString(input, "Big", [this](auto s) { return UnmarshalText(s); });
}

Error Big::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  if (const auto* i = std::get_if<int32_t>(&input)) {
    // An integer may be negative here, although the text form has no sign.
    v = BigInt(int64_t{*i});
    return {};
  }
  return Error::New(fmt::format("unexpected type {} for BigInt", TypeName(input)));
}

std::string Uint64::MarshalText() const { return EncodeUint64(v); }

Error Uint64::UnmarshalText(std::string_view input) {
  return UnmarshalUint64Text(input, ErrUint64Range, &v);
}

Error Uint64::UnmarshalJSON(std::string_view input) {
  return UnmarshalJSONString(input, "Uint64", [this](auto s) { return UnmarshalText(s); });
}

Error Uint64::UnmarshalGraphQL(const GraphQLInput& input) {
  if (const auto* s = std::get_if<std::string>(&input)) return UnmarshalText(*s);
  if (const auto* i = std::get_if<int32_t>(&input)) {
    // A negative integer is sign-extended, so -1 becomes 2^64 - 1.
    v = static_cast<uint64_t>(int64_t{*i});
    return {};
  }
  return Error::New(fmt::format("unexpected type {} for Long", TypeName(input)));
}

std::string Uint::MarshalText() const { return EncodeUint64(v); }

Error Uint::UnmarshalText(std::string_view input) {
  return UnmarshalUint64Text(input, ErrUintRange, &v);
}

Error Uint::UnmarshalJSON(std::string_view input) {
  return UnmarshalJSONString(input, "Uint", [this](auto s) { return UnmarshalText(s); });
}

}  // namespace wuzo_chain::cvm::common::hexutil
