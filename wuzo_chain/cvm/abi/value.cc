/*
 * Implements a tagged value: kind_ decides which storage member is meaningful, and the factories
 * set both together. The other methods mostly switch on kind_ to pick that member, so a new kind
 * has to be considered in each switch. Kinds share members: u_ holds unsigned numbers, the bool
 * and an array's declared length, while str_ holds text or a record's name. Lists and arrays also
 * carry an element shape, which lets Zero, SameType and TypeText work on them even when they are
 * empty.
 */
#include "wuzo_chain/cvm/abi/value.h"

#include <fmt/format.h>

#include "wuzo_chain/cvm/common/types.h"

namespace wuzo_chain::cvm::abi {

// The table is indexed by the enum's numeric value, so its order must match ReflectKind exactly.
std::string_view KindName(ReflectKind k) {
  static constexpr std::string_view kNames[] = {
      "int8", "int16", "int32",  "int64", "uint8", "uint16", "uint32",    "uint64",
      "ptr",  "bool",  "string", "slice", "array", "struct", "interface",
  };
  return kNames[static_cast<int>(k)];
}

namespace {

// elemShape returns a reference, so this shape has to outlive the call, which a function-local
// static does.
const AbiValue& Uint8Shape() {
  static const AbiValue v = AbiValue::Uint8(0);
  return v;
}

}  // namespace

AbiValue::AbiValue() = default;
AbiValue::AbiValue(const AbiValue&) = default;
AbiValue::AbiValue(AbiValue&&) noexcept = default;
AbiValue& AbiValue::operator=(const AbiValue&) = default;
AbiValue& AbiValue::operator=(AbiValue&&) noexcept = default;
AbiValue::~AbiValue() = default;

// Values are cut to the width of k, so comparing i_ later is enough: 128 as kInt8 becomes -128.
// The default case is meant for kInt64 and doesn't reject other kinds.
AbiValue AbiValue::Int(Kind k, int64_t v) {
  AbiValue r;
  r.kind_ = k;
  switch (k) {
    case Kind::kInt8:
      r.i_ = static_cast<int8_t>(v);
      break;
    case Kind::kInt16:
      r.i_ = static_cast<int16_t>(v);
      break;
    case Kind::kInt32:
      r.i_ = static_cast<int32_t>(v);
      break;
    default:
      r.i_ = v;
      break;
  }
  return r;
}

// Wraps in the same way: 258 as kUint8 becomes 2.
AbiValue AbiValue::Uint(Kind k, uint64_t v) {
  AbiValue r;
  r.kind_ = k;
  switch (k) {
    case Kind::kUint8:
      r.u_ = static_cast<uint8_t>(v);
      break;
    case Kind::kUint16:
      r.u_ = static_cast<uint16_t>(v);
      break;
    case Kind::kUint32:
      r.u_ = static_cast<uint32_t>(v);
      break;
    default:
      r.u_ = v;
      break;
  }
  return r;
}

AbiValue AbiValue::Big(BigInt v) {
  AbiValue r;
  r.kind_ = Kind::kBig;
  r.big_ = std::move(v);
  return r;
}

AbiValue AbiValue::Bool(bool v) {
  AbiValue r;
  r.kind_ = Kind::kBool;
  r.u_ = v ? 1 : 0;
  return r;
}

AbiValue AbiValue::String(std::string v) {
  AbiValue r;
  r.kind_ = Kind::kString;
  r.str_ = std::move(v);
  return r;
}

AbiValue AbiValue::Bytes(std::vector<uint8_t> v) {
  AbiValue r;
  r.kind_ = Kind::kBytes;
  r.bytes_ = std::move(v);
  return r;
}

AbiValue AbiValue::FixedBytes(std::vector<uint8_t> v, Flavor f) {
  AbiValue r;
  r.kind_ = Kind::kFixedBytes;
  r.flavor_ = f;
  r.bytes_ = std::move(v);
  return r;
}

AbiValue AbiValue::Address(const common::Address& a) {
  return FixedBytes(a.Bytes(), Flavor::kAddress);
}

AbiValue AbiValue::Hash(const common::Hash& h) { return FixedBytes(h.Bytes(), Flavor::kHash); }

AbiValue AbiValue::List(AbiValue elem, std::vector<AbiValue> elems) {
  AbiValue r;
  r.kind_ = Kind::kList;
  r.elem_ = std::make_shared<const AbiValue>(std::move(elem));
  r.elems_ = std::move(elems);
  return r;
}

AbiValue AbiValue::Array(AbiValue elem, std::vector<AbiValue> elems) {
  AbiValue r = List(std::move(elem), std::move(elems));
  r.kind_ = Kind::kArray;
  // The declared length is kept apart from elems_ so that ArrayShape can state a length without
  // elements.
  r.u_ = r.elems_.size();
  return r;
}

AbiValue AbiValue::ListOf(std::vector<AbiValue> elems) {
  // The shape is taken before elems is moved away. at(0) throws on an empty vector, which has no
  // element to take a shape from.
  AbiValue shape = elems.at(0).Zero();
  return List(std::move(shape), std::move(elems));
}

AbiValue AbiValue::ArrayOf(std::vector<AbiValue> elems) {
  AbiValue shape = elems.at(0).Zero();
  return Array(std::move(shape), std::move(elems));
}

AbiValue AbiValue::Record(std::string name, std::vector<AbiField> fields) {
  AbiValue r;
  r.kind_ = Kind::kRecord;
  r.str_ = std::move(name);
  r.fields_ = std::move(fields);
  return r;
}

// The pointer isn't owned: the target must outlive this value and its copies, which all refer to
// the same target. Null is allowed and handled in SameType, TypeText and Print.
AbiValue AbiValue::Ref(AbiValue* target) {
  AbiValue r;
  r.kind_ = Kind::kRef;
  r.ref_ = target;
  return r;
}

AbiValue AbiValue::Any() { return AbiValue(); }

AbiValue AbiValue::ArrayShape(AbiValue elem, size_t len) {
  AbiValue r = Array(std::move(elem), {});
  // From here elems_ is empty while u_ is len: Len() gives 0, ArrayLen() gives len, and At has
  // nothing to read.
  r.u_ = len;
  return r;
}

// A new object is made instead of changing the held one, because copies of this slot share the
// pointer and would change with it.
void AbiValue::Hold(AbiValue v) { held_ = std::make_shared<AbiValue>(std::move(v)); }

ReflectKind AbiValue::reflectKind() const {
  switch (kind_) {
    case Kind::kInt8:
      return ReflectKind::kInt8;
    case Kind::kInt16:
      return ReflectKind::kInt16;
    case Kind::kInt32:
      return ReflectKind::kInt32;
    case Kind::kInt64:
      return ReflectKind::kInt64;
    case Kind::kUint8:
      return ReflectKind::kUint8;
    case Kind::kUint16:
      return ReflectKind::kUint16;
    case Kind::kUint32:
      return ReflectKind::kUint32;
    case Kind::kUint64:
      return ReflectKind::kUint64;
    // A big integer reports as a pointer, just like a reference; IsInteger tells the two apart.
    case Kind::kBig:
    case Kind::kRef:
      return ReflectKind::kPtr;
    case Kind::kBool:
      return ReflectKind::kBool;
    case Kind::kString:
      return ReflectKind::kString;
    case Kind::kBytes:
    case Kind::kList:
      return ReflectKind::kSlice;
    case Kind::kFixedBytes:
    case Kind::kArray:
      return ReflectKind::kArray;
    case Kind::kRecord:
      return ReflectKind::kStruct;
    case Kind::kAny:
      return ReflectKind::kInterface;
  }
  return ReflectKind::kInterface;
}

const AbiValue& AbiValue::elemShape() const {
  if (elem_) return *elem_;
  return Uint8Shape();
}

// Matches the exact name and ignores tags. The first of duplicate names wins, and adding fields
// may invalidate the returned pointer.
const AbiField* AbiValue::Field(std::string_view name) const {
  for (const AbiField& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

AbiField* AbiValue::Field(std::string_view name) {
  for (AbiField& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool AbiValue::IsListLike() const {
  return kind_ == Kind::kList || kind_ == Kind::kArray || kind_ == Kind::kBytes ||
         kind_ == Kind::kFixedBytes;
}

size_t AbiValue::Len() const {
  if (kind_ == Kind::kBytes || kind_ == Kind::kFixedBytes) return bytes_.size();
  if (kind_ == Kind::kString) return str_.size();
  return elems_.size();
}

// The index isn't checked: i must be below Len(). The result is a copy, so changing it leaves this
// value as it was.
AbiValue AbiValue::At(size_t i) const {
  if (kind_ == Kind::kBytes || kind_ == Kind::kFixedBytes) return Uint8(bytes_[i]);
  return elems_[i];
}

// Scalars, strings and byte strings need no case: the fresh r already holds zero or empty. An Any
// slot comes back holding nothing.
AbiValue AbiValue::Zero() const {
  AbiValue r;
  r.kind_ = kind_;
  r.flavor_ = flavor_;
  switch (kind_) {
    case Kind::kFixedBytes:
      r.bytes_.assign(bytes_.size(), 0);
      break;
    case Kind::kList:
      r.elem_ = elem_;
      break;
    case Kind::kArray:
      r.elem_ = elem_;
      r.u_ = u_;
      // Nested shapes are built recursively: length 3 over an element shape of length 2 gives
      // three arrays of two zeros. Using u_ rather than elems_.size() makes this work for an
      // ArrayShape too.
      r.elems_.assign(u_, elemShape().Zero());
      break;
    case Kind::kRecord:
      r.str_ = str_;
      r.fields_.reserve(fields_.size());
      for (const AbiField& f : fields_) r.fields_.push_back({f.name, f.tag, f.value.Zero()});
      break;
    case Kind::kRef:
      // The reference keeps its target, which isn't zeroed; with a null one the result would no
      // longer have the same type.
      r.ref_ = ref_;
      break;
    default:
      break;
  }
  return r;
}

// Compares shape, not contents, and kinds must match exactly: a byte string and a list of uint8
// differ here although reflectKind is slice for both.
bool AbiValue::SameType(const AbiValue& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::kFixedBytes:
      return flavor_ == o.flavor_ && bytes_.size() == o.bytes_.size();
    case Kind::kList:
      return elemShape().SameType(o.elemShape());
    case Kind::kArray:
      return u_ == o.u_ && elemShape().SameType(o.elemShape());
    case Kind::kRecord:
      if (str_ != o.str_ || fields_.size() != o.fields_.size()) return false;
      for (size_t i = 0; i < fields_.size(); ++i) {
        const AbiField& a = fields_[i];
        const AbiField& b = o.fields_[i];
        if (a.name != b.name || a.tag != b.tag || !a.value.SameType(b.value)) return false;
      }
      return true;
    case Kind::kRef:
      // A null reference matches only another null one; past this line both can be followed.
      if (ref_ == nullptr || o.ref_ == nullptr) return ref_ == o.ref_;
      return ref_->SameType(*o.ref_);
    default:
      return true;
  }
}

std::string AbiValue::TypeText() const {
  switch (kind_) {
    case Kind::kBig:
      return "bigint";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kFixedBytes:
      // kFunction has no name of its own and prints by length, such as [24]uint8 for 24 bytes.
      if (flavor_ == Flavor::kAddress) return "Address";
      if (flavor_ == Flavor::kHash) return "Hash";
      return fmt::format("[{}]uint8", bytes_.size());
    case Kind::kList:
      return "[]" + elemShape().TypeText();
    case Kind::kArray:
      return fmt::format("[{}]{}", u_, elemShape().TypeText());
    case Kind::kRecord: {
      if (!str_.empty()) return str_;
      std::string s = "struct {";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) s += "; ";
        s += fields_[i].name + " " + fields_[i].value.TypeText();
      }
      return s + "}";
    }
    case Kind::kRef:
      return ref_ ? "*" + ref_->TypeText() : "*any";
    case Kind::kAny:
      return "any";
    default:
      return std::string(KindName(reflectKind()));
  }
}

std::string AbiValue::Print() const {
  switch (kind_) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return fmt::format("{}", i_);
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return fmt::format("{}", u_);
    case Kind::kBig:
      return big_.Text(10);
    case Kind::kBool:
      return u_ ? "true" : "false";
    case Kind::kString:
      return str_;
    case Kind::kBytes:
    case Kind::kFixedBytes:
      // Bytes print as decimal numbers: the bytes of "hi" give [104 105].
      return fmt::format("[{}]", fmt::join(bytes_, " "));
    case Kind::kList:
    case Kind::kArray: {
      std::string s = "[";
      for (size_t i = 0; i < elems_.size(); ++i) {
        if (i) s += ' ';
        s += elems_[i].Print();
      }
      return s + "]";
    }
    case Kind::kRecord: {
      std::string s = "{";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i) s += ' ';
        s += fields_[i].value.Print();
      }
      return s + "}";
    }
    case Kind::kRef:
      return ref_ ? "&" + ref_->Print() : "<nil>";
    case Kind::kAny:
      return held_ ? held_->Print() : "<nil>";
  }
  return "";
}

bool operator==(const AbiValue& a, const AbiValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return a.i_ == b.i_;
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
    case Kind::kBool:
      return a.u_ == b.u_;
    case Kind::kBig:
      return a.big_ == b.big_;
    case Kind::kString:
      return a.str_ == b.str_;
    case Kind::kBytes:
      return a.bytes_ == b.bytes_;
    case Kind::kFixedBytes:
      return a.flavor_ == b.flavor_ && a.bytes_ == b.bytes_;
    case Kind::kList:
    case Kind::kArray:
      // Element shapes count too, so an empty list of bools differs from an empty list of strings.
      return a.elemShape().SameType(b.elemShape()) && a.elems_ == b.elems_;
    case Kind::kRecord:
      return a.str_ == b.str_ && a.fields_ == b.fields_;
    case Kind::kRef:
      // References are equal only when they point at the same object; equal targets aren't enough.
      return a.ref_ == b.ref_;
    case Kind::kAny:
      // An empty slot equals only another empty one; two filled slots compare by what they hold.
      if (!a.held_ || !b.held_) return a.held_ == b.held_;
      return *a.held_ == *b.held_;
  }
  return false;
}

}  // namespace wuzo_chain::cvm::abi
