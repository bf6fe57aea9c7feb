#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/cvm/abi/type.h"
#include "wuzo_chain/cvm/abi/value.h"

namespace wuzo_chain::cvm::abi {

using Bytes = std::vector<uint8_t>;

// The encoding of one value of type t.
Result<Bytes> pack(const Type& t, const AbiValue& v);
Result<Bytes> packElement(const Type& t, const AbiValue& v);
// One word: natives sign- or zero-extended, big integers modulo 2^256.
Bytes packNum(const AbiValue& v);
// The length word, then the bytes padded to a whole number of words.
Bytes packBytesSlice(std::span<const uint8_t> bytes, size_t length);
Bytes mustArrayToByteSlice(const AbiValue& v);
// Follows references to the value they end at.
const AbiValue& indirect(const AbiValue& v);

// Fits src into the destination dst; writable is false for private record fields.
Err set(AbiValue& dst, const AbiValue& src, bool writable = true);
Err setSlice(AbiValue& dst, const AbiValue& src, bool writable);
Err setArray(AbiValue& dst, const AbiValue& src, bool writable);
Err setStruct(AbiValue& dst, const AbiValue& src, bool writable);

// The value fitted into the caller's prototype; an error when it does not fit.
Result<AbiValue> ConvertType(const AbiValue& v, AbiValue prototype);

// ABI name to record field name, by ABI tags first and then by camel-cased names.
Result<std::map<std::string, std::string>> mapArgNamesToStructFields(
    const std::vector<std::string>& argNames, const AbiValue& record);

}  // namespace wuzo_chain::cvm::abi
