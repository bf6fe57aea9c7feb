/*
 * Implements the fixed-size hash and address types: their hex text, formatting, and reading from
 * text, JSON, GraphQL and database columns. Both types pass their byte arrays to the same
 * templates, which differ only in size and in the name used in messages. Text-based readers go
 * through hexutil and demand the exact length, whereas SetBytes and HexToAddress crop or
 * right-align what they get. Address::Hex alone applies the mixed-case checksum; the other hex
 * forms use plain digits.
 */
#include "wuzo_chain/cvm/common/types.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/crypto/keccak.h"
#include "wuzo_chain/cvm/common/bytes.h"
#include "wuzo_chain/cvm/common/hexutil/hexutil.h"

namespace wuzo_chain::cvm::common {

BigInt Big0, Big1, Big2, Big3, Big32, Big256, Big257;

const char* TypeName(const ColumnValue& v) {
  // The order must match the alternatives of ColumnValue, since the index picks the name.
  static constexpr const char* kNames[] = {"<nil>", "int64",   "float64",
                                           "bool",  "[]uint8", "string"};
  return kNames[v.index()];
}

namespace {

// Drops the "0x" that Encode puts in front.
std::string LowerDigits(std::span<const uint8_t> b) { return hexutil::Encode(b).substr(2); }

std::string Upper(std::string s) {
  // The unsigned char parameter matters because toupper is undefined for negative values other
  // than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

template <size_t N>
void SetRightAligned(std::array<uint8_t, N>& to, std::span<const uint8_t> in) {
  // Keeps the tail: 40 bytes into 32 lose the first 8.
  if (in.size() > N) in = in.subspan(in.size() - N);
  std::copy(in.begin(), in.end(), to.end() - in.size());
}

// The verbs shared by both types; `text` is the type's v/s form, `kind` names it for an unknown
// verb.
template <size_t N>
void FormatBytes(std::string& s, const std::array<uint8_t, N>& b, char verb, bool sharp,
                 const std::string& text, std::string_view kind) {
  switch (verb) {
    case 'x':
      if (sharp) s += "0x";
      s += LowerDigits(b);
      break;
    case 'X':
      if (sharp) s += "0X";
      // Only the digits are raised here; the prefix has its own upper-case form above.
      s += Upper(LowerDigits(b));
      break;
    case 'v':
    case 's':
      // For an address this text is checksummed, while x and X start from the plain digits.
      s += text;
      break;
    case 'q':
      s += '"' + text + '"';
      break;
    case 'd':
      s += '[';
      for (size_t i = 0; i < N; ++i) {
        if (i > 0) s += ' ';
        s += std::to_string(b[i]);
      }
      s += ']';
      break;
    default:
      // An unknown verb is reported inside the output, for example "%!t(address=5aae...)", instead
      // of failing.
      s += fmt::format("%!{}({}={})", verb, kind, LowerDigits(b));
  }
}

template <size_t N>
Error ScanBytes(std::array<uint8_t, N>& to, const ColumnValue& src, std::string_view type) {
  // Only a byte column is accepted; a string column is refused even if it holds valid hex.
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&src);
  if (bytes == nullptr)
    return Error::New(fmt::format("can't scan {} into {}", TypeName(src), type));
  // The size must match exactly, with no padding or cropping as in SetBytes.
  if (bytes->size() != N) {
    return Error::New(
        fmt::format("can't scan []byte of len {} into {}, want {}", bytes->size(), type, N));
  }
  std::copy(bytes->begin(), bytes->end(), to.begin());
  return {};
}

template <size_t N>
Error FromGraphQL(std::array<uint8_t, N>& to, const hexutil::GraphQLInput& input,
                  std::string_view type) {
  if (const auto* text = std::get_if<std::string>(&input)) {
    return hexutil::UnmarshalFixedText(type, *text, to);
  }
  return Error::New(fmt::format("unexpected type {} for {}", hexutil::TypeName(input), type));
}

}  // namespace

std::string Hash::Hex() const { return hexutil::Encode(b); }

std::string Hash::TerminalString() const {
  return LowerDigits(std::span(b).first(3)) + ".." + LowerDigits(std::span(b).last(3));
}

Error Hash::UnmarshalText(std::string_view input) {
  return hexutil::UnmarshalFixedText("Hash", input, b);
}

Error Hash::UnmarshalJSON(std::string_view input) {
  return hexutil::UnmarshalFixedJSON(hashT, input, b);
}

void Hash::SetBytes(std::span<const uint8_t> in) { SetRightAligned(b, in); }

void Hash::Format(std::string& s, char verb, bool sharp) const {
  FormatBytes(s, b, verb, sharp, Hex(), "hash");
}

Error Hash::Scan(const ColumnValue& src) { return ScanBytes(b, src, "Hash"); }

Error Hash::UnmarshalGraphQL(const hexutil::GraphQLInput& input) {
  return FromGraphQL(b, input, "Hash");
}

Hash Hash::Generate(RandomSource& rand, int) const {
  Hash h = *this;
  // Bytes 0 to m are kept. The rest are drawn from the last byte backwards, one number each with
  // its low byte used, so m = 31 draws nothing and m = 28 changes three bytes.
  const int m = rand.Intn(static_cast<int>(HashLength));
  for (int i = static_cast<int>(HashLength) - 1; i > m; --i) {
    h.b[i] = static_cast<uint8_t>(rand.Uint32());
  }
  return h;
}

common::Hash Address::Hash() const {
  common::Hash h;
  // The new hash starts as zeros, so the 20 bytes land behind twelve zero bytes.
  h.SetBytes(b);
  return h;
}

std::string Address::Hex() const {
  std::string digits = LowerDigits(b);
  // The digest covers the 40 lower-case characters without the prefix, not the 20 raw bytes, so
  // the digits must still be unchanged here.
  const platform::crypto::Digest256 d = platform::crypto::Keccak256(digits);
  for (size_t k = 0; k < digits.size(); ++k) {
    // Digit k is paired with digest nibble k, high half first: k = 4 takes the top of d[2], k = 5
    // the bottom.
    const uint8_t nibble = k % 2 == 0 ? d[k / 2] >> 4 : d[k / 2] & 0x0f;
    // Decimal digits sort below 'a' and stay as they are; a letter is raised when its nibble is 8
    // or more.
    if (digits[k] >= 'a' && nibble >= 8) digits[k] = static_cast<char>(digits[k] - 'a' + 'A');
  }
  return "0x" + digits;
}

std::string Address::MarshalText() const { return hexutil::Encode(b); }

Error Address::UnmarshalText(std::string_view input) {
  return hexutil::UnmarshalFixedText("Address", input, b);
}

Error Address::UnmarshalJSON(std::string_view input) {
  return hexutil::UnmarshalFixedJSON(addressT, input, b);
}

void Address::SetBytes(std::span<const uint8_t> in) { SetRightAligned(b, in); }

void Address::Format(std::string& s, char verb, bool sharp) const {
  FormatBytes(s, b, verb, sharp, Hex(), "address");
}

Error Address::Scan(const ColumnValue& src) { return ScanBytes(b, src, "Address"); }

Error Address::UnmarshalGraphQL(const hexutil::GraphQLInput& input) {
  return FromGraphQL(b, input, "Address");
}

Address HexToAddress(std::string_view s) {
  Address a;
  // Short input fills from the right and long input loses its leading bytes, so "0x5" gives a last
  // byte of 5.
  a.SetBytes(FromHex(s));
  return a;
}

}  // namespace wuzo_chain::cvm::common
