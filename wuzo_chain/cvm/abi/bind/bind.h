#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wuzo_chain/cvm/abi/type.h"

namespace wuzo_chain::cvm::abi::bind {

// The C++ names generated binding code uses for ABI types:
//   int8_t int16_t int32_t int64_t, uint8_t uint16_t uint32_t uint64_t   (8 to 64 bits)
//   platform::bigint::BigInt                                              (any other width)
//   wuzo_chain::cvm::common::Address, wuzo_chain::cvm::common::Hash
//   std::array<uint8_t, N> (bytesN, and 24 for function), std::vector<uint8_t> (bytes)
//   std::vector<T> (lists), std::array<T, N> (fixed arrays); bool and string keep their texts.
inline constexpr std::string_view kBigInt = "platform::bigint::BigInt";
inline constexpr std::string_view kAddress = "wuzo_chain::cvm::common::Address";
inline constexpr std::string_view kHash = "wuzo_chain::cvm::common::Hash";
inline constexpr std::string_view kByteList = "std::vector<uint8_t>";
inline constexpr std::string_view kText = "string";

struct tmplField {
  std::string Type;
  std::string Name;
  abi::Type SolKind;
};

struct tmplStruct {
  std::string Name;
  std::vector<std::shared_ptr<tmplField>> Fields;
};

// Record types by the tuple's identity text (raw name followed by the canonical text).
using StructTable = std::unordered_map<std::string, std::shared_ptr<tmplStruct>>;

std::string bindBasicTypeNative(const abi::Type& kind);
std::string bindTypeNative(const abi::Type& kind, const StructTable& structs);
std::string bindTopicTypeNative(const abi::Type& kind, const StructTable& structs);
std::string bindStructTypeNative(const abi::Type& kind, StructTable& structs);

using TypeBinder = std::function<std::string(const abi::Type&, const StructTable&)>;
using StructBinder = std::function<std::string(const abi::Type&, StructTable&)>;
using NamedType = std::function<Result<std::string>(const std::string&, const abi::Type&)>;

// The registries by target language; each holds the native target only. Made by Init.
extern std::map<std::string, std::function<std::string(std::string_view)>> methodNormalizer;
extern std::map<std::string, TypeBinder> bindType;
extern std::map<std::string, TypeBinder> bindTopicType;
extern std::map<std::string, StructBinder> bindStructType;
extern std::map<std::string, NamedType> namedType;
extern std::map<std::string, std::string> tmplSource;

// The language key of the native target.
inline constexpr std::string_view LangNative = "native";

// Fills the registries; calling it again does nothing.
void Init();

}  // namespace wuzo_chain::cvm::abi::bind
