#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/cvm/common/hexutil/errors.h"
#include "wuzo_chain/cvm/common/hexutil/graphql_input.h"

namespace wuzo_chain::cvm::common::hexutil {

using platform::bigint::BigInt;

// Values that carry their own "0x" hex text, JSON and GraphQL forms. Their JSON form is the
// text in a JSON string; a JSON reader gets the raw bytes of the value, escapes unprocessed.
// Every reader leaves the value unchanged when it reports an error.

// A byte list: "0x" and two lower-case digits per byte.
struct Bytes {
  std::vector<uint8_t> v;

  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  static bool ImplementsGraphQLType(std::string_view name) { return name == "Bytes"; }
  Error UnmarshalGraphQL(const GraphQLInput& input);
};

// A non-negative number of at most 256 bits on input; any integer on output.
struct Big {
  BigInt v;

  const BigInt& ToInt() const { return v; }
  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  static bool ImplementsGraphQLType(std::string_view name) { return name == "BigInt"; }
  Error UnmarshalGraphQL(const GraphQLInput& input);
};

struct Uint64 {
  uint64_t v = 0;

  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
  static bool ImplementsGraphQLType(std::string_view name) { return name == "Long"; }
  Error UnmarshalGraphQL(const GraphQLInput& input);
};

// An unsigned number of uintBits bits.
struct Uint {
  uint64_t v = 0;

  std::string MarshalText() const;
  std::string String() const { return MarshalText(); }
  Error UnmarshalText(std::string_view input);
  Error UnmarshalJSON(std::string_view input);
};

}  // namespace wuzo_chain::cvm::common::hexutil
