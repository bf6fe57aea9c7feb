#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/bigint/bigint.h"
#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/hexutil/graphql_input.h"

namespace wuzo_chain::cvm::common {

using platform::bigint::BigInt;
using platform::error::Error;

inline constexpr size_t HashLength = 32;
inline constexpr size_t AddressLength = 20;

// Names of the two types in JSON type errors.
inline constexpr std::string_view hashT = "Hash";
inline constexpr std::string_view addressT = "Address";

// A database column value as a driver hands it over.
using ColumnValue =
    std::variant<std::monostate, int64_t, double, bool, std::vector<uint8_t>, std::string>;
// The name of a column value's type, for "can't scan" errors.
const char* TypeName(const ColumnValue& v);

// A source of random numbers, injected where values are drawn at random.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A number in [0, n).
  virtual int Intn(int n) = 0;
  virtual uint32_t Uint32() = 0;
};

// The 32-byte hash of the contract machine; a value type.
struct Hash {
  std::array<uint8_t, HashLength> b{};

  std::vector<uint8_t> Bytes() const { return {b.begin(), b.end()}; }
  BigInt Big() const { return BigInt::FromBytes(b); }
  // "0x" and 64 lower-case digits.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  // The first and last three bytes: "%x..%x".
  std::string TerminalString() const;
  std::string MarshalText() const { return Hex(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  // Right-aligned copy of the last 32 bytes of in; leading bytes it does not reach are kept.
  void SetBytes(std::span<const uint8_t> in);
  // Appends the form the verb selects (x, X, v, s, q, d; # adds the prefix to x and X).
  void Format(std::string& s, char verb, bool sharp = false) const;
  Error Scan(const ColumnValue& src);
  ColumnValue Value() const { return Bytes(); }
  static bool ImplementsGraphQLType(std::string_view name) { return name == "Bytes32"; }
  Error UnmarshalGraphQL(const hexutil::GraphQLInput& input);
  // A copy whose bytes after a random position m (0 to 31) are random; size is unused.
  Hash Generate(RandomSource& rand, int size) const;

  friend bool operator==(const Hash&, const Hash&) = default;
};

// The 20-byte machine address; a value type.
struct Address {
  std::array<uint8_t, AddressLength> b{};

  std::vector<uint8_t> Bytes() const { return {b.begin(), b.end()}; }
  // Twelve zero bytes, then the address.
  common::Hash Hash() const;
  // Mixed-case checksummed hex.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  // Plain lower-case hex, no checksum.
  std::string MarshalText() const;
  // Either case is accepted; the checksum is not verified.
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  void SetBytes(std::span<const uint8_t> in);
  void Format(std::string& s, char verb, bool sharp = false) const;
  Error Scan(const ColumnValue& src);
  ColumnValue Value() const { return Bytes(); }
  static bool ImplementsGraphQLType(std::string_view name) { return name == "Address"; }
  Error UnmarshalGraphQL(const hexutil::GraphQLInput& input);

  friend bool operator==(const Address&, const Address&) = default;
};

// FromHex(s), its last 20 bytes right-aligned.
Address HexToAddress(std::string_view s);

// Shared big-integer constants, made by Init and never changed.
extern BigInt Big0, Big1, Big2, Big3, Big32, Big256, Big257;

}  // namespace wuzo_chain::cvm::common
