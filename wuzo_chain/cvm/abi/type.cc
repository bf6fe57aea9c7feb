/*
 * Turns ABI type texts into Type trees and answers the questions the encoder asks of them. newType
 * checks the brackets and depth, elementaryType reads the base and calls newType again for tuple
 * components, and the suffixes then wrap the base from the inside out. A finished type gets a slot
 * in which GetType builds its zero value on first use, and typeCheck compares values with that
 * zero. isDynamicType and getTypeSize decide the layout of heads and tails. The name helpers turn
 * component names into distinct, valid field names.
 */
#include "wuzo_chain/cvm/abi/type.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace wuzo_chain::cvm::abi {

namespace {

using platform::error::Fail;

Err Errorf(std::string text) { return Err::New(std::move(text)); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first match of ([a-zA-Z]+)(([0-9]+)(x([0-9]+))?)? in s. Letters are greedy and the size
// part starts with a digit, so the leftmost match never needs to back off.
struct ElementaryMatch {
  bool found = false;
  // Views into the text that was matched, so it must outlive them. For "fixed128x18", letters is
  // "fixed", digits is "128" and sizePart is "128x18".
  std::string_view whole, letters, sizePart, digits;
};

ElementaryMatch MatchElementary(std::string_view s) {
  ElementaryMatch m;
  size_t i = 0;
  while (i < s.size() && !IsAsciiLetter(s[i])) ++i;
  if (i == s.size()) return m;
  m.found = true;
  size_t start = i;
  while (i < s.size() && IsAsciiLetter(s[i])) ++i;
  m.letters = s.substr(start, i - start);
  size_t sizeStart = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i > sizeStart) {
    m.digits = s.substr(sizeStart, i - sizeStart);
    // The x belongs to the size when a digit follows it; "uint8x" keeps the size part "8".
    if (i + 1 < s.size() && s[i] == 'x' && IsDigit(s[i + 1])) {
      i += 2;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
    m.sizePart = s.substr(sizeStart, i - sizeStart);
  }
  m.whole = s.substr(start, i - start);
  return m;
}

// Decimal text to a signed 64-bit number, with the parser's error text on failure.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing \"{}\": value out of range", s));
  }
  // from_chars stops quietly at the first character it cannot use, so the end is compared as well:
  // "128x18" is refused instead of being read as 128.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  return v;
}

// The product of two 64-bit numbers fits in 128 bits, so it can be computed first and clamped
// afterwards.
int64_t SatMul(int64_t a, int64_t b) {
  __extension__ typedef __int128 i128;
  i128 r = static_cast<i128>(a) * b;
  if (r > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (r < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    // An addition can overflow only when both numbers have the same sign, so the sign of b tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

// Builds the zero value of t from the zeros of its parts, each taken through GetType and so built
// once per part.
AbiValue MakeZero(const Type& t) {
  switch (t.T) {
    case IntTy: {
      Kind k = reflectIntType(false, t.Size);
      // Sizes other than 8, 16, 32 and 64 are held as big integers, so int24 starts from a big
      // zero.
      return k == Kind::kBig ? AbiValue::Big(0) : AbiValue::Int(k, 0);
    }
    case UintTy: {
      Kind k = reflectIntType(true, t.Size);
      return k == Kind::kBig ? AbiValue::Big(0) : AbiValue::Uint(k, 0);
    }
    case BoolTy:
      return AbiValue::Bool(false);
    case StringTy:
      return AbiValue::String("");
    case SliceTy:
      return AbiValue::List(t.Elem->GetType(), {});
    case ArrayTy:
      return AbiValue::ArrayShape(t.Elem->GetType(), static_cast<size_t>(t.Size));
    case TupleTy: {
      std::vector<AbiField> fields;
      fields.reserve(t.TupleElems.size());
      for (size_t i = 0; i < t.TupleElems.size(); ++i) {
        // The record uses the camel-cased field name; the name from the ABI stays in
        // TupleRawNames.
        fields.push_back({t.TupleType[i].Name, std::nullopt, t.TupleElems[i]->GetType()});
      }
      return AbiValue::Record("", std::move(fields));
    }
    case AddressTy:
      return AbiValue::FixedBytes(std::vector<uint8_t>(20), Flavor::kAddress);
    case FixedBytesTy:
      // A fixed byte array this long cannot be a value anyway; its shape stays small.
      return AbiValue::FixedBytes(
          std::vector<uint8_t>(static_cast<size_t>(std::clamp<int64_t>(t.Size, 0, 1 << 16))));
    case BytesTy:
      return AbiValue::Bytes({});
    case HashTy:
      return AbiValue::FixedBytes(std::vector<uint8_t>(32), Flavor::kHash);
    case FixedPointTy:
      return AbiValue::FixedBytes(std::vector<uint8_t>(32));
    case FunctionTy:
      return AbiValue::FixedBytes(std::vector<uint8_t>(24), Flavor::kFunction);
  }
  return AbiValue::Any();
}

std::string TypeTextOf(const AbiValue& v) { return v.TypeText(); }

}  // namespace

// To be called once the type's fields are set: the zero is computed from them at the first GetType
// and kept. A type without this slot reports an open value instead.
void finishType(Type& t) { t.zero_ = std::make_shared<Type::Zero>(); }

const AbiValue& Type::GetType() const {
  static const AbiValue kNone = AbiValue::Any();
  if (!zero_) return kNone;
  // Threads that share a const type may ask at the same time; call_once lets one build the zero
  // while the others wait.
  std::call_once(zero_->once,
                 [&] { zero_->value = std::make_unique<const AbiValue>(MakeZero(*this)); });
  return *zero_->value;
}

Kind reflectIntType(bool unsigned_, int64_t size) {
  switch (size) {
    case 8:
      return unsigned_ ? Kind::kUint8 : Kind::kInt8;
    case 16:
      return unsigned_ ? Kind::kUint16 : Kind::kInt16;
    case 32:
      return unsigned_ ? Kind::kUint32 : Kind::kInt32;
    case 64:
      return unsigned_ ? Kind::kUint64 : Kind::kInt64;
    default:
      return Kind::kBig;
  }
}

namespace {

// Reads a bracket suffix such as [] or [3]: a list without digits, a fixed array with one run.
Err ReadSuffix(std::string_view suffix, Type& typ) {
  // The digit runs decide: "[]" has none and is a list, "[3]" has one and is an array, and "[2,3]"
  // has two and is refused.
  std::vector<std::string_view> runs;
  for (size_t k = 0; k < suffix.size();) {
    if (!IsDigit(suffix[k])) {
      ++k;
      continue;
    }
    size_t b = k;
    while (k < suffix.size() && IsDigit(suffix[k])) ++k;
    runs.push_back(suffix.substr(b, k - b));
  }
  if (runs.empty()) {
    typ.T = SliceTy;
  } else if (runs.size() == 1) {
    // A run holds nothing but digits, so this fails only when the number exceeds 64 bits signed.
    auto n = ParseInt(runs[0]);
    if (!n) return Errorf(fmt::format("abi: error parsing variable size: {}", n.error().Text()));
    typ.T = ArrayTy;
    typ.Size = *n;
  } else {
    return Errorf("invalid formatting of array type");
  }
  return {};
}

Result<Type> newType(std::string_view t, std::string_view internalType,
                     const std::vector<ArgumentMarshaling>& components, int depth);

// A type text without brackets: an elementary type or a tuple of the components.
Result<Type> elementaryType(std::string_view t, std::string_view internalType,
                            const std::vector<ArgumentMarshaling>& components, int depth) {
  Type typ;
  ElementaryMatch m = MatchElementary(t);
  if (!m.found) return Fail(fmt::format("invalid type '{}'", t));
  int64_t varSize = 0;
  if (!m.digits.empty()) {
    // The whole size part is parsed, so a size with an x, such as "128x18", ends as a syntax
    // error.
    auto n = ParseInt(m.sizePart);
    if (!n) return Fail(fmt::format("abi: error parsing variable size: {}", n.error().Text()));
    // A bare "uint" or "int" is refused, so the width has to be written out, as in "uint256".
    varSize = *n;
  } else if (m.whole == "uint" || m.whole == "int") {
    return Fail(fmt::format("unsupported arg type: {}", t));
  }
  std::string_view word = m.letters;
  typ.stringKind = std::string(t);
  if (word == "int") {
    typ.T = IntTy;
    typ.Size = varSize;
  } else if (word == "uint") {
    typ.T = UintTy;
    typ.Size = varSize;
  } else if (word == "bool") {
    typ.T = BoolTy;
  } else if (word == "address") {
    typ.T = AddressTy;
    typ.Size = 20;
  } else if (word == "string") {
    typ.T = StringTy;
  } else if (word == "bytes") {
    if (varSize == 0) {
      typ.T = BytesTy;
    } else {
      typ.T = FixedBytesTy;
      typ.Size = varSize;
    }
  } else if (word == "function") {
    typ.T = FunctionTy;
    typ.Size = 24;
  } else if (word == "tuple") {
    // A tuple counts as one level even without components. The test also keeps the depth handed to
    // newType within the limit.
    if (depth + 1 > kMaxTypeDepth) return Fail(ErrTypeTooDeep);
    std::set<std::string, std::less<>> used;
    std::string text = "(";
    for (size_t idx = 0; idx < components.size(); ++idx) {
      const ArgumentMarshaling& c = components[idx];
      auto ct = newType(c.Type, c.InternalType, c.Components, depth + 1);
      if (!ct) return ct;
      std::string fieldName = ToCamelCase(c.Name);
      if (fieldName.empty()) {
        return Fail("abi: purely anonymous or underscored field is not supported");
      }
      // Distinct names can meet after camel-casing: "a" and "_a" both give "A", so the second
      // field becomes "A0". The raw names are kept beside them.
      fieldName = ResolveNameConflict(
          fieldName, [&](std::string_view n) { return used.find(n) != used.end(); });
      used.insert(fieldName);
      if (!isValidFieldName(fieldName)) return Fail(fmt::format("field {} has invalid name", idx));
      // The text of a tuple is made from its components' texts, such as "(uint256,string)", and
      // replaces the word "tuple".
      if (idx) text += ',';
      text += ct->stringKind;
      typ.TupleType.push_back({std::move(fieldName), c.Name});
      typ.TupleElems.push_back(std::make_shared<const Type>(std::move(*ct)));
      typ.TupleRawNames.push_back(c.Name);
    }
    text += ')';
    typ.stringKind = std::move(text);
    typ.T = TupleTy;
    // The internal type supplies the record's name, with the dots removed: "struct Lib.Point"
    // gives "LibPoint".
    if (internalType.size() >= 7 && internalType.starts_with("struct ")) {
      std::string raw(internalType.substr(7));
      std::erase(raw, '.');
      typ.TupleRawName = std::move(raw);
    }
  } else {
    return Fail(fmt::format("unsupported arg type: {}", t));
  }
  finishType(typ);
  return typ;
}

// The type of t at nesting depth `depth`. The bracket suffixes are taken from the last one
// inwards, as element types of each other, in one pass over the text; the element's internal
// type loses its last bracket suffix at each level. Each suffix and each tuple is one level.
Result<Type> newType(std::string_view t, std::string_view internalType,
                     const std::vector<ArgumentMarshaling>& components, int depth) {
  std::vector<size_t> opens;          // positions of '['
  std::vector<int64_t> closesBefore;  // ']' before each of them
  int64_t closes = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '[') {
      opens.push_back(i);
      closesBefore.push_back(closes);
    } else if (t[i] == ']') {
      ++closes;
    }
  }
  const size_t levels = opens.size();
  // Depth is at most kMaxTypeDepth here, since elementaryType tests before recursing, so the
  // difference is not negative and the cast cannot wrap.
  if (levels > static_cast<size_t>(kMaxTypeDepth - depth)) return Fail(ErrTypeTooDeep);
  // Every level's text, the whole first and then up to each '[' from the last, must balance.
  if (static_cast<int64_t>(levels) != closes) return Fail("invalid arg type in abi");
  // Exactly k closing brackets must stand before the opening bracket with index k. "uint8[2][3]"
  // has 0 and 1 and passes; "uint8[[2]]" has 0 and 0 and is refused, although its totals agree.
  for (size_t k = levels; k-- > 0;) {
    if (static_cast<int64_t>(k) != closesBefore[k]) return Fail("invalid arg type in abi");
  }
  std::string_view inner = internalType;
  for (size_t k = 0; k < levels; ++k) {
    // Removes one suffix per level, so "struct S[2][]" reaches the base as "struct S". An internal
    // type with fewer brackets is left as it is once they run out.
    if (size_t j = inner.rfind('['); j != std::string_view::npos) inner = inner.substr(0, j);
  }
  auto base = elementaryType(t.substr(0, levels ? opens[0] : t.size()), inner, components,
                             depth + static_cast<int>(levels));
  if (!base || levels == 0) return base;
  Type typ = std::move(*base);
  // The leftmost suffix is the innermost: "uint8[2][3]" first becomes an array of 2 and then an
  // array of 3 of those.
  for (size_t k = 0; k < levels; ++k) {
    const size_t end = k + 1 < levels ? opens[k + 1] : t.size();
    const std::string_view suffix = t.substr(opens[k], end - opens[k]);
    Type outer;
    if (Err e = ReadSuffix(suffix, outer); e) return Fail(e);
    outer.stringKind = typ.stringKind + std::string(suffix);
    outer.Elem = std::make_shared<const Type>(std::move(typ));
    // The slot is attached after Elem is set, so each level has its own zero value, built from
    // that of its element.
    finishType(outer);
    typ = std::move(outer);
  }
  return typ;
}

}  // namespace

const Err ErrTypeTooDeep =
    Err::New(fmt::format("abi: type nested deeper than {} levels", kMaxTypeDepth));

Result<Type> NewType(std::string_view t, std::string_view internalType,
                     const std::vector<ArgumentMarshaling>& components) {
  return newType(t, internalType, components, 0);
}

// Tells whether the encoding is placed in the tail behind an offset. A fixed array is dynamic when
// its element is, so string[2] is, and a tuple is when at least one component is.
bool isDynamicType(const Type& t) {
  switch (t.T) {
    case StringTy:
    case BytesTy:
    case SliceTy:
      return true;
    case ArrayTy:
      return isDynamicType(*t.Elem);
    case TupleTy:
      return std::any_of(t.TupleElems.begin(), t.TupleElems.end(),
                         [](const auto& e) { return isDynamicType(*e); });
    default:
      return false;
  }
}

// The bytes a value takes in the head of its container: 96 for uint256[3], 32 + 64 = 96 for
// (uint256,uint8[2]), and 32 for a dynamic type, whose head entry is its offset. Sums and products
// stop at the 64-bit limit, so huge declared lengths do not wrap.
int64_t getTypeSize(const Type& t) {
  if (t.T == ArrayTy && !isDynamicType(*t.Elem)) {
    if (t.Elem->T == ArrayTy || t.Elem->T == TupleTy) {
      return SatMul(t.Size, getTypeSize(*t.Elem));
    }
    return SatMul(t.Size, 32);
  }
  if (t.T == TupleTy && !isDynamicType(t)) {
    int64_t total = 0;
    for (const auto& e : t.TupleElems) total = SatAdd(total, getTypeSize(*e));
    return total;
  }
  return 32;
}

// Capitalises the parts between underscores and joins them: "_my_name" gives "MyName". A name made
// of underscores gives an empty string, which callers here treat as an error.
std::string ToCamelCase(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('_', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view part = input.substr(start, end - start);
    if (!part.empty()) {
      unsigned char c = static_cast<unsigned char>(part[0]);
      if (c >= 0x80) {
        // These bytes are U+FFFD in UTF-8. It is not a letter, so isValidFieldName refuses the
        // resulting name.
        out += "\xEF\xBF\xBD";
      } else if (c >= 'a' && c <= 'z') {
        out += static_cast<char>(c - 'a' + 'A');
      } else {
        out += static_cast<char>(c);
      }
      out.append(part.substr(1));
    }
    start = end + 1;
  }
  return out;
}

bool isLetter(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c < 0x80) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool isValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  // The ICU macros index with int32_t, so the length is capped to that range.
  int32_t len = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
  int32_t i = 0;
  bool first = true;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    // U8_NEXT yields a negative value for malformed UTF-8. As U+FFFD it is no letter, so such a
    // name is refused.
    if (c < 0) c = 0xFFFD;
    char32_t cp = static_cast<char32_t>(c);
    if (first) {
      if (!isLetter(cp)) return false;
      first = false;
    } else if (!isLetter(cp) && u_charType(c) != U_DECIMAL_DIGIT_NUMBER) {
      return false;
    }
  }
  return true;
}

std::string formatSliceString(std::string_view kind, int64_t size) {
  return fmt::format("[{}]{}", size, kind);
}

namespace {

Err CannotUse(std::string_view given, std::string_view want) {
  return Errorf(fmt::format("abi: cannot use {} as type {} as argument", given, want));
}

}  // namespace

// Compares the shape of a list or array with the type, going down through nested levels by way of
// the first element.
Err sliceTypeCheck(const Type& t, const AbiValue& v) {
  const AbiValue& want = t.GetType();
  if (!v.IsListLike()) {
    return CannotUse(TypeTextOf(v), formatSliceString(KindName(want.reflectKind()), t.Size));
  }
  const AbiValue& elemWant = t.Elem->GetType();
  // Only a fixed array prescribes its length; a list may have any.
  if (t.T == ArrayTy && static_cast<int64_t>(v.Len()) != t.Size) {
    return CannotUse(
        formatSliceString(KindName(v.elemShape().reflectKind()), static_cast<int64_t>(v.Len())),
        formatSliceString(KindName(elemWant.reflectKind()), t.Size));
  }
  // An empty value has no first element to go into, so it falls through to the comparison of
  // element shapes.
  if ((t.Elem->T == SliceTy || t.Elem->T == ArrayTy) && v.Len() > 0) {
    return sliceTypeCheck(*t.Elem, v.At(0));
  }
  if (v.elemShape().reflectKind() != elemWant.reflectKind()) {
    return CannotUse(TypeTextOf(v), formatSliceString(KindName(elemWant.reflectKind()), t.Size));
  }
  return {};
}

// Compares kinds, not contents: it stops an int64 given for uint8, while packElement makes the
// finer checks on bytes and addresses.
Err typeCheck(const Type& t, const AbiValue& v) {
  if (t.T == SliceTy || t.T == ArrayTy) return sliceTypeCheck(t, v);
  const AbiValue& want = t.GetType();
  if (v.reflectKind() != want.reflectKind()) {
    return CannotUse(KindName(v.reflectKind()), KindName(want.reflectKind()));
  }
  // The kind does not tell the length, so 4 bytes given for bytes8 are caught here. The comparison
  // uses t.Size, because the zero value of a fixed byte type is capped at 65536 bytes.
  if (t.T == FixedBytesTy && static_cast<int64_t>(v.Len()) != t.Size) {
    return CannotUse(TypeTextOf(v), fmt::format("[{}]uint8", t.Size));
  }
  return {};
}

std::string ResolveNameConflict(std::string_view rawName,
                                const std::function<bool(std::string_view)>& used) {
  std::string name(rawName);
  // The number is always added to the raw name, not to the last attempt: "A", "A0", "A1".
  for (uint64_t i = 0; used(name); ++i) name = fmt::format("{}{}", rawName, i);
  return name;
}

}  // namespace wuzo_chain::cvm::abi
