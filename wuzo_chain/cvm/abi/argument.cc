/*
 * Reads argument lists from JSON and turns values into ABI-encoded bytes and back. On the way in,
 * ReadArguments calls ReadArgument for each element, which gathers the raw fields and has NewType
 * build the type. Pack and PackV0 write static values into the head and dynamic ones into a tail
 * reached by offsets; UnpackValues walks the same layout and skips indexed arguments, whose values
 * are not in the data. Copy then hands decoded values to a caller's slot, as one value or as a
 * tuple.
 */
#include "wuzo_chain/cvm/abi/argument.h"

#include <fmt/format.h>

#include "wuzo_chain/cvm/abi/json_read.h"
#include "wuzo_chain/cvm/abi/pack.h"
#include "wuzo_chain/cvm/abi/unpack.h"

namespace wuzo_chain::cvm::abi {

namespace {

using platform::error::Fail;
using json = nlohmann::json;
// Wider than the 64-bit sizes added up here, so that the sums cannot wrap before they are
// narrowed. The __extension__ mark keeps pedantic builds from warning about the type.
__extension__ typedef unsigned __int128 u128;

// A null leaves *out as it was, just as a missing key would. Other types are refused, not
// converted: 7 is no string.
Err ReadString(const json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return WrongJsonType(v, key, "string");
  *out = v.get_ref<const std::string&>();
  return {};
}

Err ReadBool(const json& v, std::string_view key, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return WrongJsonType(v, key, "bool");
  *out = v.get<bool>();
  return {};
}

Err EmptyData() {
  return Err::New("abi: attempting to unmarshall an empty string while arguments are expected");
}

}  // namespace

// Folds ASCII letters only and does not depend on the locale, so "TYPE" and "Type" both match
// "type".
bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = want[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

Err WrongJsonType(const json& j, std::string_view key, std::string_view want) {
  return Err::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", j.type_name(), key, want));
}

// Calls itself for nested components, and the depth limit bounds that recursion for deeply nested
// input. A null leaves *out unchanged, and unknown keys are ignored.
Err ReadArgumentMarshaling(const json& j, ArgumentMarshaling* out, int depth) {
  if (depth > kMaxTypeDepth) return ErrTypeTooDeep;
  if (j.is_null()) return {};
  if (!j.is_object()) return WrongJsonType(j, "argument", "object");
  // The JSON library keeps object keys sorted by bytes, so capitals come first: where both "Type"
  // and "type" appear, "type" is read last and wins.
  for (const auto& [key, v] : j.items()) {
    Err e;
    if (KeyIs(key, "name")) {
      e = ReadString(v, "name", &out->Name);
    } else if (KeyIs(key, "type")) {
      e = ReadString(v, "type", &out->Type);
    } else if (KeyIs(key, "internalType")) {
      e = ReadString(v, "internalType", &out->InternalType);
    } else if (KeyIs(key, "indexed")) {
      e = ReadBool(v, "indexed", &out->Indexed);
    } else if (KeyIs(key, "components")) {
      if (v.is_null()) continue;
      if (!v.is_array()) return WrongJsonType(v, "components", "array");
      // A components key may turn up twice in different case; clearing first gives the later one
      // fresh elements instead of leftovers from the earlier.
      out->Components.clear();
      out->Components.resize(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        if (Err ce = ReadArgumentMarshaling(v[i], &out->Components[i], depth + 1); ce) return ce;
      }
    }
    if (e) return e;
  }
  return {};
}

Err ReadArgument(const json& j, Argument* out) {
  ArgumentMarshaling m;
  if (Err e = ReadArgumentMarshaling(j, &m); e) {
    return Err::New(fmt::format("argument json err: {}", e.Text()));
  }
  // An error of NewType goes out as it is, without the "argument json err" prefix. *out is written
  // only after both steps succeed, so a failure leaves it untouched.
  auto t = NewType(m.Type, m.InternalType, m.Components);
  if (!t) return t.error();
  out->Type = std::move(*t);
  out->Name = std::move(m.Name);
  out->Indexed = m.Indexed;
  return {};
}

Err ReadArguments(const json& j, Arguments* out) {
  // Null gives a list marked absent, while [] goes through Of and gives an empty list that is
  // present.
  if (j.is_null()) {
    *out = Arguments();
    return {};
  }
  if (!j.is_array()) return WrongJsonType(j, "inputs", "array");
  // Filled on the side, so that *out changes only if every element can be read.
  std::vector<Argument> list(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (Err e = ReadArgument(j[i], &list[i]); e) return e;
  }
  *out = Arguments::Of(std::move(list));
  return {};
}

Err Argument::UnmarshalJSON(std::string_view text) {
  // With exceptions off, bad text yields a discarded value. The whole text must be one JSON value,
  // so trailing text fails here too.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Err::New("argument json err: invalid character in JSON text");
  }
  return ReadArgument(j, this);
}

// Copies the plain arguments in their order and keeps the absent mark, so the result does not pass
// for a list that was given.
Arguments Arguments::NonIndexed() const {
  Arguments r;
  r.absent = absent;
  for (const Argument& a : list) {
    if (!a.Indexed) r.list.push_back(a);
  }
  return r;
}

Result<std::vector<uint8_t>> Arguments::Pack(const std::vector<AbiValue>& values) const {
  if (values.size() != list.size()) {
    return Fail(fmt::format("argument count mismatch: got {} for {}", values.size(), list.size()));
  }
  return PackV0(values);
}

// A static value goes straight into out. A dynamic one leaves its offset there and its bytes in
// tail, which is appended at the end.
Result<std::vector<uint8_t>> Arguments::PackV0(const std::vector<AbiValue>& values) const {
  if (values.size() > list.size()) {
    return Fail(fmt::format("abi: {} values given for {} arguments", values.size(), list.size()));
  }
  u128 head = 0;
  // Static arrays and tuples count with their full size: for (uint256[2], bytes) the head is 64 +
  // 32 = 96 bytes, so the bytes start at offset 0x60.
  for (const Argument& a : list) head += static_cast<uint64_t>(getTypeSize(a.Type));
  u128 offset = head;
  std::vector<uint8_t> out, tail;
  for (size_t i = 0; i < values.size(); ++i) {
    const abi::Type& t = list[i].Type;
    auto enc = pack(t, values[i]);
    if (!enc) return enc;
    if (isDynamicType(t)) {
      auto word = packNum(AbiValue::Uint64(static_cast<uint64_t>(offset)));
      out.insert(out.end(), word.begin(), word.end());
      offset += enc->size();
      tail.insert(tail.end(), enc->begin(), enc->end());
    } else {
      out.insert(out.end(), enc->begin(), enc->end());
    }
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Result<std::vector<AbiValue>> Arguments::UnpackValues(std::span<const uint8_t> data) const {
  std::vector<AbiValue> out;
  // Made once for the whole list and scaled to the input: 320 bytes of data give 320 + 10 = 330.
  DecodeBudget budget{data.size() + data.size() / 32};
  u128 extra = 0;
  size_t i = 0;
  for (const Argument& a : list) {
    if (a.Indexed) continue;
    // i counts decoded arguments and extra the words that static arrays and tuples take beyond
    // their first. For (uint256[2], bool) extra becomes 1 after the array, so the bool is read at
    // (1 + 1) * 32 = 64.
    u128 pos = (static_cast<u128>(i) + extra) * 32;
    // Clamped rather than cut to 64 bits, since a cut position could wrap round to a low one
    // inside the data.
    uint64_t at = pos > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(pos);
    auto v = toNativeType(at, a.Type, data, budget);
    if (!v) return Fail(v.error());
    if ((a.Type.T == ArrayTy || a.Type.T == TupleTy) && !isDynamicType(a.Type)) {
      // A type of size 0 gives -1, because it uses no word although i still goes up by one. The
      // unsigned extra may wrap below zero; adding i brings the sum back to the right position.
      int64_t words = getTypeSize(a.Type) / 32 - 1;
      extra = words < 0 ? extra - 1 : extra + static_cast<uint64_t>(words);
    }
    out.push_back(std::move(*v));
    ++i;
  }
  return out;
}

Result<std::vector<AbiValue>> Arguments::Unpack(std::span<const uint8_t> data) const {
  if (data.empty()) {
    // Empty data is fine only if there is nothing to decode, which includes a list of indexed
    // arguments alone.
    if (NonIndexed().list.empty()) return std::vector<AbiValue>{};
    return Fail(EmptyData());
  }
  return UnpackValues(data);
}

Err Arguments::UnpackIntoMap(std::map<std::string, AbiValue>* v,
                             std::span<const uint8_t> data) const {
  if (v == nullptr) return Err::New("abi: cannot unpack into a nil map");
  if (data.empty()) {
    if (NonIndexed().list.empty()) return {};
    return EmptyData();
  }
  auto values = UnpackValues(data);
  if (!values) return values.error();
  size_t i = 0;
  for (const Argument& a : list) {
    // Values exist for plain arguments only, so i moves separately from the list. Arguments of the
    // same name share a key, and the last one stays.
    if (a.Indexed) continue;
    (*v)[a.Name] = std::move((*values)[i++]);
  }
  return {};
}

Err Arguments::Copy(const AbiValue& dst, const std::vector<AbiValue>& values) const {
  if (dst.kind() != Kind::kRef) {
    return Err::New(fmt::format("abi: Unpack(non-pointer {})", dst.TypeText()));
  }
  if (dst.ref() == nullptr) return Err::New("abi: Unpack(nil)");
  if (values.empty()) {
    if (NonIndexed().list.empty()) return {};
    return Err::New("abi: attempting to copy no values while arguments are expected");
  }
  // The count includes indexed arguments: an event with one indexed and one plain input goes to
  // copyTuple with a single value.
  if (list.size() < 2) return copyAtomic(*dst.ref(), values[0]);
  return copyTuple(*dst.ref(), values);
}

// A record takes the value in its first field and keeps its others; any other destination is set
// directly. set is also told whether the field's name starts with a capital.
Err Arguments::copyAtomic(AbiValue& dst, const AbiValue& value) const {
  AbiValue& d = const_cast<AbiValue&>(indirect(dst));
  if (d.kind() == Kind::kRecord) {
    if (d.fields().empty()) return Err::New("abi: cannot unpack into a record without fields");
    AbiField& f = d.fields()[0];
    return set(f.value, value, !f.name.empty() && f.name[0] >= 'A' && f.name[0] <= 'Z');
  }
  return set(d, value);
}

Err Arguments::copyTuple(AbiValue& dst, const std::vector<AbiValue>& values) const {
  AbiValue& d = const_cast<AbiValue&>(indirect(dst));
  Arguments args = NonIndexed();
  if (d.kind() == Kind::kRecord) {
    std::vector<std::string> names;
    for (const Argument& a : args.list) names.push_back(a.Name);
    // All names are matched to fields before the first write, so a mapping error leaves the record
    // as it was.
    auto fields = mapArgNamesToStructFields(names, d);
    if (!fields) return fields.error();
    for (size_t i = 0; i < args.list.size() && i < values.size(); ++i) {
      auto it = fields->find(args.list[i].Name);
      AbiField* f = it == fields->end() ? nullptr : d.Field(it->second);
      if (f == nullptr) {
        return Err::New(
            fmt::format("abi: field {} can't be found in the given value", args.list[i].Name));
      }
      // If a later field fails, the fields already set keep their new values.
      if (Err e = set(f->value, values[i], f->name[0] >= 'A' && f->name[0] <= 'Z'); e) return e;
    }
    return {};
  }
  if (d.kind() == Kind::kList || d.kind() == Kind::kArray) {
    // Checked before writing, as the destination is not grown. It may be longer than the values,
    // and its further elements then stay as they are.
    if (d.elems().size() < values.size()) {
      return Err::New(
          fmt::format("abi: insufficient number of arguments for unpack, want {}, got {}",
                      list.size(), d.elems().size()));
    }
    for (size_t i = 0; i < values.size(); ++i) {
      if (Err e = set(d.elems()[i], values[i]); e) return e;
    }
    return {};
  }
  return Err::New(fmt::format("abi:[2] cannot unmarshal tuple in to {}", d.TypeText()));
}

}  // namespace wuzo_chain::cvm::abi
