#pragma once

// Readers of the codec's JSON objects; nlohmann's header stays out of the public headers.

#include <nlohmann/json.hpp>

#include "wuzo_chain/cvm/abi/argument.h"
#include "wuzo_chain/cvm/abi/type.h"

namespace wuzo_chain::cvm::abi {

// Keys match without regard to letter case; unknown keys are ignored and null leaves a field
// empty. Components nested deeper than kMaxTypeDepth are refused; depth is j's own.
Err ReadArgumentMarshaling(const nlohmann::json& j, ArgumentMarshaling* out, int depth = 0);
// The argument reader: JSON faults as "argument json err: ...", type errors unchanged.
Err ReadArgument(const nlohmann::json& j, Argument* out);
Err ReadArguments(const nlohmann::json& j, Arguments* out);

// ASCII case-insensitive key comparison.
bool KeyIs(std::string_view key, std::string_view want);
// A JSON type mismatch in the reader's words.
Err WrongJsonType(const nlohmann::json& j, std::string_view key, std::string_view want);

}  // namespace wuzo_chain::cvm::abi
