#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace wuzo_chain::cvm::common::hexutil {

// A GraphQL input value as a resolver hands it over.
using GraphQLInput = std::variant<std::monostate, bool, int32_t, int64_t, double, std::string>;

// The name of the input's type, for "unexpected type" errors.
inline const char* TypeName(const GraphQLInput& in) {
  static constexpr const char* kNames[] = {"<nil>", "bool", "int32", "int64", "float64", "string"};
  return kNames[in.index()];
}

}  // namespace wuzo_chain::cvm::common::hexutil
