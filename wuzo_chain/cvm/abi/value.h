#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bigint/bigint.h"

namespace wuzo_chain::cvm::common {
struct Address;
struct Hash;
}  // namespace wuzo_chain::cvm::common

namespace wuzo_chain::cvm::abi {

using platform::bigint::BigInt;

// The representation an AbiValue holds.
enum class Kind : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kBig,  // a signed integer of any size
  kBool,
  kString,
  kBytes,       // a byte string; compares as a list of uint8
  kFixedBytes,  // a fixed byte array (also address, hash, function); compares as [N]uint8
  kList,
  kArray,
  kRecord,
  kRef,  // a reference to a value the caller owns ("given by reference")
  kAny,  // a slot that takes any value
};

// What a fixed byte array stands for; it changes the type text and type identity only.
enum class Flavor : uint8_t { kPlain, kAddress, kHash, kFunction };

// The kinds that error messages name and that type checks compare.
enum class ReflectKind : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kPtr,
  kBool,
  kString,
  kSlice,
  kArray,
  kStruct,
  kInterface,
};
std::string_view KindName(ReflectKind k);

struct AbiField;

// A value of the codec. Lists and arrays carry the shape of their elements, so an empty list
// still knows what it would hold; records carry their fields in order.
class AbiValue {
 public:
  // Out of line: AbiField is not complete here.
  AbiValue();
  AbiValue(const AbiValue&);
  AbiValue(AbiValue&&) noexcept;
  AbiValue& operator=(const AbiValue&);
  AbiValue& operator=(AbiValue&&) noexcept;
  ~AbiValue();

  static AbiValue Int(Kind k, int64_t v);    // kInt8 .. kInt64
  static AbiValue Uint(Kind k, uint64_t v);  // kUint8 .. kUint64
  static AbiValue Int8(int8_t v) { return Int(Kind::kInt8, v); }
  static AbiValue Int16(int16_t v) { return Int(Kind::kInt16, v); }
  static AbiValue Int32(int32_t v) { return Int(Kind::kInt32, v); }
  static AbiValue Int64(int64_t v) { return Int(Kind::kInt64, v); }
  static AbiValue Uint8(uint8_t v) { return Uint(Kind::kUint8, v); }
  static AbiValue Uint16(uint16_t v) { return Uint(Kind::kUint16, v); }
  static AbiValue Uint32(uint32_t v) { return Uint(Kind::kUint32, v); }
  static AbiValue Uint64(uint64_t v) { return Uint(Kind::kUint64, v); }
  static AbiValue Big(BigInt v);
  static AbiValue Bool(bool v);
  static AbiValue String(std::string v);
  static AbiValue Bytes(std::vector<uint8_t> v);
  static AbiValue FixedBytes(std::vector<uint8_t> v, Flavor f = Flavor::kPlain);
  static AbiValue Address(const common::Address& a);
  static AbiValue Hash(const common::Hash& h);
  // A list or fixed array whose elements have the shape of elem.
  static AbiValue List(AbiValue elem, std::vector<AbiValue> elems);
  static AbiValue Array(AbiValue elem, std::vector<AbiValue> elems);
  // A list or array shaped after its first element, which must exist.
  static AbiValue ListOf(std::vector<AbiValue> elems);
  static AbiValue ArrayOf(std::vector<AbiValue> elems);
  // A record; name tells the caller's own record types apart from the codec's.
  static AbiValue Record(std::string name, std::vector<AbiField> fields);
  static AbiValue Ref(AbiValue* target);
  static AbiValue Any();
  // The shape of a fixed array of len elements, without making them (Zero makes them).
  static AbiValue ArrayShape(AbiValue elem, size_t len);

  Kind kind() const { return kind_; }
  ReflectKind reflectKind() const;
  bool IsInteger() const { return kind_ <= Kind::kBig; }
  bool IsSigned() const { return kind_ <= Kind::kInt64; }

  int64_t i64() const { return i_; }
  uint64_t u64() const { return u_; }
  bool boolean() const { return u_ != 0; }
  const BigInt& big() const { return big_; }
  BigInt& big() { return big_; }
  const std::string& str() const { return str_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  Flavor flavor() const { return flavor_; }
  const std::vector<AbiValue>& elems() const { return elems_; }
  std::vector<AbiValue>& elems() { return elems_; }
  // The element shape of a list or array (uint8 for byte strings and fixed byte arrays).
  const AbiValue& elemShape() const;
  const std::string& recordName() const { return str_; }
  const std::vector<AbiField>& fields() const { return fields_; }
  std::vector<AbiField>& fields() { return fields_; }
  const AbiField* Field(std::string_view name) const;
  AbiField* Field(std::string_view name);
  AbiValue* ref() const { return ref_; }
  // What an Any slot holds; null while it holds nothing.
  const AbiValue* held() const { return held_.get(); }
  void Hold(AbiValue v);

  // Elements of a list-like value: lists, arrays, byte strings and fixed byte arrays.
  bool IsListLike() const;
  size_t Len() const;
  // The declared length of a fixed array, also for a shape whose elements are not made.
  size_t ArrayLen() const { return u_; }
  AbiValue At(size_t i) const;  // byte containers give uint8 values

  // The zero value of the same shape.
  AbiValue Zero() const;

  // Same representation and shape: the test by which a value "fits" a destination.
  bool SameType(const AbiValue& o) const;
  // The type text that messages print.
  std::string TypeText() const;
  // The value in its default printed form.
  std::string Print() const;

  friend bool operator==(const AbiValue& a, const AbiValue& b);

 private:
  Kind kind_ = Kind::kAny;
  Flavor flavor_ = Flavor::kPlain;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  BigInt big_;
  std::string str_;  // text, or the record's type name
  std::vector<uint8_t> bytes_;
  std::vector<AbiValue> elems_;
  std::shared_ptr<const AbiValue> elem_;  // element shape of lists and arrays
  std::vector<AbiField> fields_;
  AbiValue* ref_ = nullptr;
  std::shared_ptr<AbiValue> held_;
};

// One field of a record; tag, when present, names the ABI argument the field is bound to.
struct AbiField {
  std::string name;
  std::optional<std::string> tag;
  AbiValue value;

  friend bool operator==(const AbiField&, const AbiField&) = default;
};

}  // namespace wuzo_chain::cvm::abi
