/*
 * Encodes values into ABI bytes and fits values into shapes chosen by the caller. For encoding,
 * pack follows references, checks the value against the type and recurses through lists, arrays
 * and tuples until packElement writes the words. Containers with dynamic parts are built as a head
 * of offsets and a tail of contents, joined at the end. For fitting, ConvertType hands a prototype
 * to set, which walks destination and source together and passes down whether the place may be
 * written. mapArgNamesToStructFields pairs component names with record fields for the tuple branch
 * of pack.
 */
#include "wuzo_chain/cvm/abi/pack.h"

#include <fmt/format.h>

#include <algorithm>

#include "wuzo_chain/cvm/common/math/big.h"

namespace wuzo_chain::cvm::abi {

namespace {

using platform::error::Fail;

// The number goes big-endian into the last eight bytes of a zeroed word: 258 ends in 01 02.
void AppendWord(Bytes& out, uint64_t v) {
  size_t at = out.size();
  out.resize(at + 32, 0);
  for (int i = 0; i < 8; ++i) out[at + 31 - i] = static_cast<uint8_t>(v >> (8 * i));
}

void Append(Bytes& out, const Bytes& b) { out.insert(out.end(), b.begin(), b.end()); }

bool IsUint8Array(const AbiValue& v) {
  return v.kind() == Kind::kFixedBytes ||
         (v.kind() == Kind::kArray && v.elemShape().kind() == Kind::kUint8);
}

// The element shape is tested instead of the elements, so an empty list can still be told apart by
// its type.
bool IsUint8List(const AbiValue& v) {
  return v.kind() == Kind::kBytes ||
         (v.kind() == Kind::kList && v.elemShape().kind() == Kind::kUint8);
}

// Element i of a list-like value without copying the containers' own elements.
template <class F>
Err ForEachElem(const AbiValue& v, F&& f) {
  // The byte kinds hold raw bytes, not AbiValues, so a temporary uint8 value is made for the
  // callback.
  if (v.kind() == Kind::kBytes || v.kind() == Kind::kFixedBytes) {
    for (uint8_t b : v.bytes()) {
      if (Err e = f(AbiValue::Uint8(b)); e) return e;
    }
    return {};
  }
  for (const AbiValue& e : v.elems()) {
    if (Err err = f(e); err) return err;
  }
  return {};
}

Err CannotUnmarshal(const AbiValue& src, const AbiValue& dst) {
  return Err::New(fmt::format("abi: cannot unmarshal {} in to {}", src.TypeText(), dst.TypeText()));
}

// An ASCII capital marks a field as public; setStruct treats other names as private.
bool Exported(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// A word-aligned static value of one word: the bytes left- or right-aligned.
Result<Bytes> OneWord(const AbiValue& v, bool rightAlign) {
  // typeCheck compares just the outer kind, so an array of big integers given for an address gets
  // as far as this and is refused here.
  if (v.kind() != Kind::kFixedBytes && !IsUint8Array(v)) {
    return Fail(
        fmt::format("abi: cannot pack a fixed array of {} as bytes", v.elemShape().TypeText()));
  }
  Bytes b = mustArrayToByteSlice(v);
  // A longer value would shift every later offset of the encoding.
  if (b.size() > 32)
    return Fail(fmt::format("abi: a {}-byte value does not fit one word", b.size()));
  if (b.size() == 32) return b;
  Bytes word(32, 0);
  // Four bytes 01020304 are followed by 28 zeros when left-aligned; a 20-byte address,
  // right-aligned, starts at byte 12.
  std::copy(b.begin(), b.end(), rightAlign ? word.end() - b.size() : word.begin());
  return word;
}

}  // namespace

// A null reference ends the walk and is itself returned. The result refers to the existing value,
// not to a copy, so it is valid just as long as that value.
const AbiValue& indirect(const AbiValue& v) {
  const AbiValue* p = &v;
  while (p->kind() == Kind::kRef && p->ref() != nullptr) p = p->ref();
  return *p;
}

Bytes packNum(const AbiValue& v) {
  Bytes out;
  switch (v.kind()) {
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64: {
      int64_t x = v.i64();
      // Filling with the sign first extends it over the upper 24 bytes; the loop then writes the
      // low eight. For -1 all 32 bytes are FF.
      out.assign(32, x < 0 ? 0xFF : 0);
      for (int i = 0; i < 8; ++i)
        out[31 - i] = static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * i));
      return out;
    }
    case Kind::kBig: {
      // U256Bytes gets a copy, so reducing modulo 2^256 cannot change the caller's number.
      BigInt copy = v.big();
      return common::math::U256Bytes(copy);
    }
    default:
      AppendWord(out, v.u64());
      return out;
  }
}

Bytes packBytesSlice(std::span<const uint8_t> bytes, size_t length) {
  Bytes out;
  // Rounds up to whole words: 3 bytes take 32, 33 take 64, and none take 0, which leaves an empty
  // string as its length word alone.
  size_t padded = (bytes.size() + 31) / 32 * 32;
  out.reserve(32 + padded);
  AppendWord(out, length);
  out.insert(out.end(), bytes.begin(), bytes.end());
  out.resize(32 + padded, 0);
  return out;
}

// Elements are read with u64(), so callers first make sure that the element shape is uint8.
Bytes mustArrayToByteSlice(const AbiValue& v) {
  if (v.kind() == Kind::kFixedBytes || v.kind() == Kind::kBytes) return v.bytes();
  Bytes out;
  out.reserve(v.elems().size());
  for (const AbiValue& e : v.elems()) out.push_back(static_cast<uint8_t>(e.u64()));
  return out;
}

Result<Bytes> packElement(const Type& t, const AbiValue& v) {
  switch (t.T) {
    case IntTy:
    case UintTy:
      // packNum reads any kind it does not list as an unsigned number, so other kinds have to be
      // stopped before it.
      if (!v.IsInteger()) return Fail(CannotUnmarshal(v, t.GetType()));
      return packNum(v);
    case BoolTy: {
      Bytes out;
      AppendWord(out, v.boolean() ? 1 : 0);
      return out;
    }
    case StringTy:
      return packBytesSlice(
          std::span(reinterpret_cast<const uint8_t*>(v.str().data()), v.str().size()),
          v.str().size());
    case AddressTy:
      return OneWord(v, /*rightAlign=*/true);
    case FixedBytesTy:
    case FunctionTy:
      return OneWord(v, /*rightAlign=*/false);
    case BytesTy: {
      // A list of uint16 passes typeCheck, which looks at the outer kind for this type, and is
      // refused here.
      if (!IsUint8List(v)) return Fail("Bytes type is neither slice nor array");
      Bytes b = mustArrayToByteSlice(v);
      return packBytesSlice(b, b.size());
    }
    default:
      return Fail(fmt::format("Could not pack element, unknown type: {}", t.T));
  }
}

Result<Bytes> pack(const Type& t, const AbiValue& value) {
  const AbiValue& v = indirect(value);
  // The check is repeated at each level of the recursion. That matters for nested lists, where
  // sliceTypeCheck looks into the first element and the others are checked when their turn comes.
  if (Err e = typeCheck(t, v); e) return Fail(e);
  switch (t.T) {
    case SliceTy:
    case ArrayTy: {
      Bytes out;
      // A list carries its element count; the length of a fixed array is known from the type and
      // is not written.
      if (t.T == SliceTy) AppendWord(out, v.Len());
      const Type& elem = *t.Elem;
      // Static elements follow one another directly, without offsets.
      if (!isDynamicType(elem)) {
        Err e = ForEachElem(v, [&](const AbiValue& x) -> Err {
          auto enc = pack(elem, x);
          if (!enc) return enc.error();
          Append(out, *enc);
          return {};
        });
        if (e) return Fail(e);
        return out;
      }
      // Offsets count from the first offset word, after any length word. For the strings "abc" and
      // "d" the head is 64 bytes, so the offsets are 64 and, after the 64 bytes of "abc", 128.
      uint64_t offset = 32 * static_cast<uint64_t>(v.Len());
      Bytes tail;
      Err e = ForEachElem(v, [&](const AbiValue& x) -> Err {
        auto enc = pack(elem, x);
        if (!enc) return enc.error();
        AppendWord(out, offset);
        offset += enc->size();
        Append(tail, *enc);
        return {};
      });
      if (e) return Fail(e);
      Append(out, tail);
      return out;
    }
    case TupleTy: {
      auto names = mapArgNamesToStructFields(t.TupleRawNames, v);
      if (!names) return Fail(names.error());
      // The head size must be known before the first offset is written, and a static component may
      // span several words. For (uint256[3],string) it is 96 + 32 = 128, the offset of the string.
      int64_t head = 0;
      for (const auto& c : t.TupleElems) head += getTypeSize(*c);
      uint64_t offset = static_cast<uint64_t>(head);
      Bytes out, tail;
      for (size_t i = 0; i < t.TupleElems.size(); ++i) {
        const std::string& raw = t.TupleRawNames[i];
        auto it = names->find(raw);
        // Components are looked up by name and written in the order of the type, so the order of
        // the record's fields does not matter.
        const AbiField* f = it == names->end() ? nullptr : v.Field(it->second);
        if (f == nullptr) {
          return Fail(fmt::format("field {} for tuple not found in the given struct", raw));
        }
        auto enc = pack(*t.TupleElems[i], f->value);
        if (!enc) return enc;
        if (isDynamicType(*t.TupleElems[i])) {
          AppendWord(out, offset);
          offset += enc->size();
          Append(tail, *enc);
        } else {
          Append(out, *enc);
        }
      }
      Append(out, tail);
      return out;
    }
    default:
      return packElement(t, v);
  }
}

// The new value is built apart and assigned at the end, so a failing element leaves dst
// unassigned.
Err setSlice(AbiValue& dst, const AbiValue& src, bool writable) {
  AbiValue made;
  if (dst.kind() == Kind::kBytes) {
    Bytes b;
    b.reserve(src.Len());
    Err e = ForEachElem(src, [&](const AbiValue& x) -> Err {
      AbiValue tmp = AbiValue::Uint8(0);
      if (Err err = set(tmp, x); err) return err;
      b.push_back(static_cast<uint8_t>(tmp.u64()));
      return {};
    });
    if (e) return e;
    made = AbiValue::Bytes(std::move(b));
  } else {
    std::vector<AbiValue> elems;
    elems.reserve(src.Len());
    const AbiValue& shape = dst.elemShape();
    Err e = ForEachElem(src, [&](const AbiValue& x) -> Err {
      // Each element is fitted into a fresh zero of the destination's element shape, which turns
      // decoded records into the caller's own record type.
      AbiValue slot = shape.Zero();
      if (Err err = set(slot, x); err) return err;
      elems.push_back(std::move(slot));
      return {};
    });
    if (e) return e;
    made = AbiValue::List(shape, std::move(elems));
  }
  if (!writable) return Err::New("Cannot set slice, destination not settable");
  dst = std::move(made);
  return {};
}

// Copies as many elements as both sides have. Surplus source elements are dropped and unfilled
// places become zero: {1,2,3} into two places gives {1,2}, and {1} into {9,9} gives {1,0}.
Err setArray(AbiValue& dst, const AbiValue& src, bool writable) {
  if (src.kind() == Kind::kRef) return set(dst, indirect(src), writable);
  if (!src.IsListLike()) return CannotUnmarshal(src, dst);
  AbiValue made = dst.Zero();
  size_t dstLen = dst.kind() == Kind::kFixedBytes ? dst.bytes().size() : dst.ArrayLen();
  size_t n = std::min(src.Len(), dstLen);
  for (size_t i = 0; i < n; ++i) {
    AbiValue x = src.At(i);
    if (made.kind() == Kind::kFixedBytes) {
      AbiValue tmp = AbiValue::Uint8(0);
      if (Err e = set(tmp, x); e) return e;
      made.bytes()[i] = static_cast<uint8_t>(tmp.u64());
    } else if (Err e = set(made.elems()[i], x); e) {
      return e;
    }
  }
  // This test comes after the elements, so an element that does not fit is reported before a
  // destination that is not settable.
  if (!writable) return Err::New("Cannot set array, destination not settable");
  dst = std::move(made);
  return {};
}

// Fields are matched by position and their names are ignored. Extra fields at the end of dst keep
// their values, while extra ones in src are an error.
Err setStruct(AbiValue& dst, const AbiValue& src, bool writable) {
  if (src.kind() != Kind::kRecord) return CannotUnmarshal(src, dst);
  for (size_t i = 0; i < src.fields().size(); ++i) {
    const AbiField& sf = src.fields()[i];
    if (i >= dst.fields().size()) {
      return Err::New(fmt::format("Could not find src field: {} value: {} in destination",
                                  sf.value.TypeText(), sf.value.Print()));
    }
    AbiField& df = dst.fields()[i];
    // A private destination field is passed on as not writable, so a plain value is refused there
    // even when its type is the same.
    if (Err e = set(df.value, sf.value, writable && Exported(df.name)); e) return e;
  }
  return {};
}

// The order of cases matters. References come first and make their target writable, even inside a
// private field; then equal types are assigned whole; then lists, arrays and records are fitted
// piece by piece. Numbers are not widened, so uint8 into uint64 is an error.
Err set(AbiValue& dst, const AbiValue& src, bool writable) {
  // An open slot that holds a reference is written through, where Hold would replace the
  // reference.
  if (dst.kind() == Kind::kAny && dst.held() != nullptr && dst.held()->kind() == Kind::kRef &&
      dst.held()->ref() != nullptr) {
    return set(*dst.held()->ref(), src, true);
  }
  if (dst.kind() == Kind::kRef && dst.ref() != nullptr) return set(*dst.ref(), src, true);
  if (writable && (dst.kind() == Kind::kAny || dst.SameType(src))) {
    if (dst.kind() == Kind::kAny) {
      dst.Hold(src);
    } else {
      dst = src;
    }
    return {};
  }
  ReflectKind dk = dst.reflectKind();
  if (writable && dk == ReflectKind::kSlice && src.reflectKind() == ReflectKind::kSlice) {
    return setSlice(dst, src, writable);
  }
  // Arrays and records are entered even when not writable, because references inside them can
  // still be set.
  if (dk == ReflectKind::kArray) return setArray(dst, src, writable);
  if (dk == ReflectKind::kStruct) return setStruct(dst, src, writable);
  return CannotUnmarshal(src, dst);
}

// Works on its own copy of the prototype, but a prototype that is a reference has its target
// written.
Result<AbiValue> ConvertType(const AbiValue& v, AbiValue prototype) {
  if (v.SameType(prototype)) return v;
  if (Err e = set(prototype, v); e) return Fail(e);
  return prototype;
}

// Works in two passes: fields with a tag claim their ABI names first, then the remaining names are
// matched by their camel-cased form, such as "value" to "Value". Names without a field are left
// out of the result, and the tuple branch of pack reports them.
Result<std::map<std::string, std::string>> mapArgNamesToStructFields(
    const std::vector<std::string>& argNames, const AbiValue& record) {
  std::map<std::string, std::string> abi2struct, struct2abi;
  for (const AbiField& f : record.fields()) {
    unsigned char c0 = f.name.empty() ? 0 : static_cast<unsigned char>(f.name[0]);
    if ((c0 >= 'a' && c0 <= 'z') || c0 >= 0x80 || !f.tag) continue;
    const std::string& tag = *f.tag;
    if (tag.empty()) return Fail(fmt::format("struct: abi tag in '{}' is empty", f.name));
    bool found = false;
    for (const std::string& arg : argNames) {
      if (arg != tag) continue;
      // A second claim on the same name is refused instead of replacing the first.
      if (abi2struct.contains(arg)) {
        return Fail(fmt::format("struct: abi tag in '{}' already mapped", f.name));
      }
      abi2struct[arg] = f.name;
      struct2abi[f.name] = arg;
      found = true;
    }
    if (!found) return Fail(fmt::format("struct: abi tag '{}' defined but not found in abi", tag));
  }
  for (const std::string& arg : argNames) {
    std::string field = ToCamelCase(arg);
    if (field.empty()) return Fail("abi: purely underscored output cannot unpack to struct");
    if (auto it = abi2struct.find(arg); it != abi2struct.end()) {
      // A tag gives "value" to a field X, say, while an unclaimed field Value also exists: both
      // could be meant, so this is an error.
      if (it->second != field && !struct2abi.contains(field) && record.Field(field) != nullptr) {
        return Fail(fmt::format("abi: multiple variables maps to the same abi field '{}'", arg));
      }
      continue;
    }
    // Different names can share a camel-cased form: "value" and "_value" both give "Value".
    if (struct2abi.contains(field)) {
      return Fail(
          fmt::format("abi: multiple outputs mapping to the same struct field '{}'", field));
    }
    if (record.Field(field) != nullptr) {
      abi2struct[arg] = field;
      struct2abi[field] = arg;
    } else {
      // The field name is reserved even though the record lacks it, so a later name with the same
      // form is still reported as a clash.
      struct2abi[field] = arg;
    }
  }
  return abi2struct;
}

}  // namespace wuzo_chain::cvm::abi
