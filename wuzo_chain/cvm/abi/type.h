#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/cvm/abi/value.h"

namespace wuzo_chain::cvm::abi {

using Err = platform::error::Error;
template <class T>
using Result = platform::error::Result<T>;

// Type kinds; the numbers are fixed.
enum : uint8_t {
  IntTy = 0,
  UintTy = 1,
  BoolTy = 2,
  StringTy = 3,
  SliceTy = 4,
  ArrayTy = 5,
  TupleTy = 6,
  AddressTy = 7,
  FixedBytesTy = 8,
  BytesTy = 9,
  HashTy = 10,
  FixedPointTy = 11,
  FunctionTy = 12,
};

// The JSON form of an argument or tuple component; keys match without regard to case.
struct ArgumentMarshaling {
  std::string Name;
  std::string Type;
  std::string InternalType;
  std::vector<ArgumentMarshaling> Components;
  bool Indexed = false;
};

// One field of a tuple's record shape: its field name and its JSON key (the name as written).
struct TupleField {
  std::string Name;
  std::string Key;
};

// One ABI type, built by NewType and not changed afterwards; copies share their parts.
class Type {
 public:
  std::shared_ptr<const Type> Elem;
  int64_t Size = 0;
  uint8_t T = 0;
  std::string stringKind;
  std::string TupleRawName;
  std::vector<std::shared_ptr<const Type>> TupleElems;
  std::vector<std::string> TupleRawNames;
  std::vector<TupleField> TupleType;

  const std::string& String() const { return stringKind; }
  // The zero value of the type's value kind, with its shape.
  const AbiValue& GetType() const;
  // Text, byte strings and lists: their contents follow a length word.
  bool requiresLengthPrefix() const { return T == StringTy || T == BytesTy || T == SliceTy; }

 private:
  friend Result<Type> NewType(std::string_view, std::string_view,
                              const std::vector<ArgumentMarshaling>&);
  friend void finishType(Type&);
  // Made on first use and shared by the copies: most types never need their zero value, and
  // making it copies the element shapes at every level of nesting.
  struct Zero {
    std::once_flag once;
    std::unique_ptr<const AbiValue> value;
  };
  std::shared_ptr<Zero> zero_;
};

// Array suffixes and tuples nested deeper than this are refused, so that a type text cannot
// make the readers of types recurse without bound.
inline constexpr int kMaxTypeDepth = 64;
extern const Err ErrTypeTooDeep;

Result<Type> NewType(std::string_view t, std::string_view internalType,
                     const std::vector<ArgumentMarshaling>& components);

bool isDynamicType(const Type& t);
// Head bytes of the type; saturates instead of wrapping for absurd array sizes.
int64_t getTypeSize(const Type& t);

std::string ToCamelCase(std::string_view input);
bool isLetter(char32_t c);
bool isValidFieldName(std::string_view name);

// The value kind of an integer type: native for 8, 16, 32 and 64 bits, big otherwise.
Kind reflectIntType(bool unsigned_, int64_t size);

Err typeCheck(const Type& t, const AbiValue& v);
Err sliceTypeCheck(const Type& t, const AbiValue& v);
std::string formatSliceString(std::string_view kind, int64_t size);

// The name when used says it is free, else the first free of name0, name1, ...
std::string ResolveNameConflict(std::string_view rawName,
                                const std::function<bool(std::string_view)>& used);

}  // namespace wuzo_chain::cvm::abi
