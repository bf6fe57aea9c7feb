#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/cvm/abi/type.h"
#include "wuzo_chain/cvm/abi/value.h"

namespace wuzo_chain::cvm::abi {

struct Argument {
  std::string Name;
  abi::Type Type;
  bool Indexed = false;

  // Fills the argument from the JSON text of one argument object.
  Err UnmarshalJSON(std::string_view text);
};

// The inputs or outputs of one entry. An absent list (its key missing or null) differs from an
// empty one, and lookups by name depend on it.
class Arguments {
 public:
  Arguments() = default;
  static Arguments Of(std::vector<Argument> list) {
    Arguments a;
    a.list = std::move(list);
    a.absent = false;
    return a;
  }

  std::vector<Argument> list;
  bool absent = true;

  size_t size() const { return list.size(); }
  Arguments NonIndexed() const;

  Result<std::vector<uint8_t>> Pack(const std::vector<AbiValue>& values) const;
  Result<std::vector<uint8_t>> PackValues(const std::vector<AbiValue>& values) const {
    return Pack(values);
  }
  // Encodes the values given, which may be fewer than the arguments.
  Result<std::vector<uint8_t>> PackV0(const std::vector<AbiValue>& values) const;

  Result<std::vector<AbiValue>> Unpack(std::span<const uint8_t> data) const;
  Result<std::vector<AbiValue>> UnpackValues(std::span<const uint8_t> data) const;
  // Null map: refused. On failure the map is unchanged.
  Err UnpackIntoMap(std::map<std::string, AbiValue>* v, std::span<const uint8_t> data) const;
  // dst must be a reference (AbiValue::Ref) to the caller's slot.
  Err Copy(const AbiValue& dst, const std::vector<AbiValue>& values) const;
  Err copyAtomic(AbiValue& dst, const AbiValue& value) const;
  Err copyTuple(AbiValue& dst, const std::vector<AbiValue>& values) const;
};

}  // namespace wuzo_chain::cvm::abi
