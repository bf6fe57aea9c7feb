/*
 * Turns a protobuf file descriptor into the File model that EmitHeader and EmitSource take,
 * refusing schemas outside the codec's subset. BuildModel walks imports, enums and messages in
 * declaration order and passes message fields to Builder::BuildField, which settles their names,
 * kind, C++ type and encoded key. Builder carries the file, the folder map and the error slot
 * through that walk; the first refusal fills *error and its false return travels straight up. *out
 * is filled along the way, so it holds a partial model after a failure, and its lists are appended
 * to, so a fresh File should be passed in.
 */
#include "record/gen/model.h"

#include <algorithm>
#include <set>

namespace record::gen {
namespace {

// Plain ASCII ranges, so generated names do not depend on the locale of the machine that runs the
// generator.
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Names the generated class already uses for its operations; a field that would take one of them
// gets a trailing underscore instead.
const std::set<std::string>& ReservedMembers() {
  // Looked up with names already in camel case, so a field `size` arrives as "Size" and matches.
  // Entries must be written in that form to have an effect.
  static const std::set<std::string> k = {"Reset",          "String",
                                          "ProtoMessage",   "Descriptor",
                                          "Size",           "Marshal",
                                          "MarshalTo",      "MarshalToSizedBuffer",
                                          "Unmarshal",      "HookUnmarshal",
                                          "HookMarshal",    "HookMerge",
                                          "HookSize",       "HookDiscardUnknown",
                                          "TypeName",       "MarshalBackward",
                                          "UnmarshalDepth", "TextTo",
                                          "Record"};
  return k;
}

// Base-128 encoding, low seven bits first, with the top bit set on every byte but the last. 130
// gives 0x82 (low bits 2, plus 0x80) and then 0x01; zero gives a single 0x00 byte.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// The leading "::" anchors the name at the global namespace, so a reference resolves the same way
// from inside whatever namespace the generated code sits in.
std::string Join(const std::string& ns, const std::string& name) { return "::" + ns + "::" + name; }

// Folder levels become namespace levels: "record/gen" gives "record::gen".
std::string NsOfDir(const std::string& dir) {
  std::string ns;
  for (char c : dir) {
    if (c == '/') {
      ns += "::";
    } else {
      ns.push_back(c);
    }
  }
  return ns;
}

// "a/b/foo.proto" gives "foo". Without a slash, find_last_of returns npos, and npos + 1 wraps to
// 0, so the whole name is kept. The size test leaves a bare ".proto" alone instead of reducing it
// to nothing.
std::string Stem(const std::string& name) {
  std::string s = name.substr(name.find_last_of('/') + 1);
  if (s.size() > 6 && s.ends_with(".proto")) s.resize(s.size() - 6);
  return s;
}

// State shared while one file is checked. `dirs` is held by reference and `error` is written
// without a null test, so both must outlive the Builder and `error` must point to a string.
struct Builder {
  const pb::FileDescriptor* file;
  const std::map<std::string, std::string>& dirs;
  std::string dir;
  std::string* error;

  // Returns false so that a caller can record the reason and give up in one `return Fail(...)`.
  // The text starts with the schema file's name, and `what` must read as the subject of "is not
  // supported".
  bool Fail(const std::string& what) {
    *error = file->name() + ": " + what + " is not supported by the record codec";
    return false;
  }

  // An import without an entry in `dirs` is taken to live in the folder of the file being built,
  // so a missing mapping shows up as a wrong include path or namespace, not as an error here.
  std::string DirOf(const pb::FileDescriptor* f) const {
    if (f == file) return dir;
    auto it = dirs.find(f->name());
    return it == dirs.end() ? dir : it->second;
  }

  // The qualified C++ name of a top-level record or enum.
  std::string TypeRef(const std::string& name, const pb::FileDescriptor* f) const {
    return Join(NsOfDir(DirOf(f)), CamelCase(name));
  }

  // Maps the schema type alone; whether the field is repeated is settled by BuildField. Float, the
  // fixed-width integers, the zigzag integers and groups fall to the default case and are refused.
  bool Scalar(const pb::FieldDescriptor* fd, Kind* k) {
    using T = pb::FieldDescriptor;
    switch (fd->type()) {
      case T::TYPE_INT64:
        *k = Kind::kInt64;
        return true;
      case T::TYPE_UINT64:
        *k = Kind::kUint64;
        return true;
      case T::TYPE_INT32:
        *k = Kind::kInt32;
        return true;
      case T::TYPE_UINT32:
        *k = Kind::kUint32;
        return true;
      case T::TYPE_BOOL:
        *k = Kind::kBool;
        return true;
      case T::TYPE_ENUM:
        *k = Kind::kEnum;
        return true;
      case T::TYPE_DOUBLE:
        *k = Kind::kDouble;
        return true;
      case T::TYPE_STRING:
        *k = Kind::kString;
        return true;
      case T::TYPE_BYTES:
        *k = Kind::kBytes;
        return true;
      case T::TYPE_MESSAGE:
        *k = Kind::kRecord;
        return true;
      default:
        return Fail(std::string("field ") + fd->full_name() + " of type " + fd->type_name());
    }
  }

  // Gives an empty string for kinds whose C++ type needs more than the kind, such as enums and
  // records. BuildField handles those before it calls this.
  static const char* CppScalar(Kind k) {
    switch (k) {
      case Kind::kInt64:
        return "int64_t";
      case Kind::kUint64:
        return "uint64_t";
      case Kind::kInt32:
        return "int32_t";
      case Kind::kUint32:
        return "uint32_t";
      case Kind::kBool:
        return "bool";
      case Kind::kDouble:
        return "double";
      case Kind::kString:
        return "std::string";
      default:
        return "";
    }
  }

  // A map field is a repeated message of a synthesized entry type, in which field 1 is the key and
  // field 2 the value. Both types are read from that entry and joined into one std::map type.
  bool MapField(const pb::FieldDescriptor* fd, const Record& owner, Field* f) {
    const pb::Descriptor* entry = fd->message_type();
    const pb::FieldDescriptor* key = entry->FindFieldByNumber(1);
    const pb::FieldDescriptor* value = entry->FindFieldByNumber(2);
    using T = pb::FieldDescriptor;
    std::string keyType;
    if (key->type() == T::TYPE_INT64) {
      f->mapKey = Kind::kInt64;
      keyType = "int64_t";
    } else if (key->type() == T::TYPE_STRING) {
      f->mapKey = Kind::kString;
      keyType = "std::string";
    } else {
      return Fail("map key of " + fd->full_name() + " of type " + key->type_name());
    }
    std::string valueType;
    switch (value->type()) {
      case T::TYPE_BYTES:
        // Bytes and strings share std::string as C++ type, so only mapValue keeps them apart for
        // the emitter.
        f->mapValue = Kind::kBytes;
        valueType = "std::string";
        break;
      case T::TYPE_STRING:
        f->mapValue = Kind::kString;
        valueType = "std::string";
        break;
      case T::TYPE_UINT64:
        f->mapValue = Kind::kUint64;
        valueType = "uint64_t";
        break;
      case T::TYPE_BOOL:
        f->mapValue = Kind::kBool;
        valueType = "bool";
        break;
      case T::TYPE_MESSAGE:
        f->mapValue = Kind::kRecord;
        f->valueType = TypeRef(value->message_type()->name(), value->message_type()->file());
        // The record goes into a Box, which may be declared while the record type is still
        // incomplete.
        valueType = "::record::runtime::Box<" + f->valueType + ">";
        break;
      default:
        return Fail("map value of " + fd->full_name() + " of type " + value->type_name());
    }
    f->kind = Kind::kMap;
    f->cppType = "std::map<" + keyType + ", " + valueType + ">";
    // For a record "p.Foo" and a field `my_map` this is "p.Foo.MyMapEntry".
    f->entryName = owner.registryName + "." + CamelCase(fd->name()) + "Entry";
    return true;
  }

  // Fills *f in dependency order: names first, then kind and C++ type, and last the key bytes,
  // which depend on the kind. `owner` must already have its type and registryName, since both are
  // read here.
  bool BuildField(const pb::FieldDescriptor* fd, const Record& owner, Field* f) {
    f->desc = fd;
    f->schemaName = fd->name();
    f->name = CamelCase(fd->name());
    // The member starts equal to the camel-case name and may then gain an underscore: a field
    // `size` ends up with member "Size_" but keeps the getter "GetSize".
    f->member = f->name;
    // Only the data member is renamed: the getter's prefix and the error text need no escape.
    if (ReservedMembers().contains(f->member) || f->member == owner.type) f->member += "_";
    f->getter = "Get" + f->name;
    // Protobuf puts a proto3 `optional` field into a synthetic oneof of its own, so this one test
    // catches both constructs.
    if (fd->containing_oneof() != nullptr)
      return Fail("oneof or optional field " + fd->full_name());
    // Maps must be taken out before the record checks below: their entry type is nested in the
    // owner, so they would be refused as a nested record type.
    if (fd->is_map()) {
      if (!MapField(fd, owner, f)) return false;
    } else {
      Kind k;
      if (!Scalar(fd, &k)) return false;
      if (k == Kind::kRecord) {
        // TypeRef builds a name from folder and simple name only, which cannot express an
        // enclosing record; nested types are therefore refused, and enums likewise below.
        if (fd->message_type()->containing_type() != nullptr) {
          return Fail("nested record type " + fd->message_type()->full_name());
        }
        f->valueType = TypeRef(fd->message_type()->name(), fd->message_type()->file());
      }
      if (k == Kind::kEnum) {
        if (fd->enum_type()->containing_type() != nullptr) {
          return Fail("nested enum type " + fd->enum_type()->full_name());
        }
        f->enumType = TypeRef(fd->enum_type()->name(), fd->enum_type()->file());
      }
      // Lists exist for records, strings, byte strings and three integer types. Repeated uint32,
      // bool, enum and double fields reach the default case and are refused.
      if (fd->is_repeated()) {
        switch (k) {
          case Kind::kRecord:
            f->kind = Kind::kRecordList;
            f->cppType = "std::vector<" + f->valueType + ">";
            break;
          case Kind::kString:
          case Kind::kBytes:
            f->kind = k == Kind::kString ? Kind::kStringList : Kind::kBytesList;
            f->cppType = "std::vector<std::string>";
            break;
          case Kind::kInt64:
          case Kind::kUint64:
          case Kind::kInt32:
            // Proto3 packs repeated numbers by default, so this is met only when the schema says
            // `packed = false`.
            if (!fd->is_packed()) return Fail("unpacked repeated field " + fd->full_name());
            f->kind = Kind::kPackedList;
            f->element = k;
            f->cppType = std::string("std::vector<") + CppScalar(k) + ">";
            break;
          default:
            return Fail("repeated field " + fd->full_name() + " of type " + fd->type_name());
        }
      } else {
        f->kind = k;
        if (k == Kind::kRecord) {
          f->cppType = "::record::runtime::Box<" + f->valueType + ">";
        } else if (k == Kind::kEnum) {
          f->cppType = f->enumType;
        } else if (k == Kind::kBytes) {
          // The optional tells an absent byte string from one that is present but empty; a plain
          // string field has no such distinction.
          f->cppType = "std::optional<std::string>";
        } else {
          f->cppType = CppScalar(k);
        }
      }
    }
    // Wire type by kind: 0 for varints, 1 for eight-byte values, and 2 for anything with a length
    // prefix, which covers strings, bytes, records, packed runs and maps.
    int wire = 0;
    switch (f->kind) {
      case Kind::kDouble:
        wire = 1;
        break;
      case Kind::kInt64:
      case Kind::kUint64:
      case Kind::kInt32:
      case Kind::kUint32:
      case Kind::kBool:
      case Kind::kEnum:
        wire = 0;
        break;
      default:
        wire = 2;
    }
    // The key is the field number shifted left by three, with the wire type in the low bits: a
    // string field 1 gives 0x0a, and a string field 16 gives 130, encoded as 0x82 0x01. Widening
    // before the shift matters, because the largest field number, 536870911, would overflow an
    // int.
    f->keyBytes = Varint(static_cast<uint64_t>(fd->number()) << 3 | wire);
    return true;
  }
};

}  // namespace

// Capitalizes the start of each lowercase run and drops an underscore that stands before a
// lowercase letter: "foo_bar" gives "FooBar". A leading underscore becomes 'X', so "_foo" gives
// "XFoo".
std::string CamelCase(const std::string& s) {
  std::string t;
  size_t i = 0;
  if (!s.empty() && s[0] == '_') {
    t.push_back('X');
    ++i;
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    // Only an underscore before a lowercase letter is dropped. Before a digit it stays, so
    // "field_1" gives "Field_1" and remains distinct from "field1", which gives "Field1".
    if (c == '_' && i + 1 < s.size() && IsLower(s[i + 1])) continue;
    // A digit is copied without absorbing the letters after it, so the next lowercase letter is
    // capitalized: "a1b" gives "A1B".
    if (IsDigit(c)) {
      t.push_back(c);
      continue;
    }
    if (IsLower(c)) c = static_cast<char>(c - 'a' + 'A');
    t.push_back(c);
    while (i + 1 < s.size() && IsLower(s[i + 1])) t.push_back(s[++i]);
  }
  return t;
}

bool BuildModel(const pb::FileDescriptor* file, const std::string& dir,
                const std::map<std::string, std::string>& dirs, File* out, std::string* error) {
  Builder b{file, dirs, dir, error};
  if (file->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) return b.Fail("a schema not in proto3");
  if (file->extension_count() > 0) return b.Fail("an extension");
  // Services stay in the file's descriptor and get no code.
  out->desc = file;
  out->stem = Stem(file->name());
  out->base = CamelCase(out->stem);
  out->dir = dir;
  out->ns = NsOfDir(dir);
  // A file without a package gets no leading dot, so its registry names are the bare schema names.
  std::string prefix = file->package().empty() ? "" : file->package() + ".";
  for (int i = 0; i < file->dependency_count(); ++i) {
    const pb::FileDescriptor* dep = file->dependency(i);
    out->includes.push_back(b.DirOf(dep) + "/" + Stem(dep->name()) + ".rec.h");
  }
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file->enum_type(i);
    out->enums.push_back(Enum{e, i, CamelCase(e->name()), prefix + e->name()});
  }
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* m = file->message_type(i);
    // Type and registry name are set before the field loop because BuildField compares members
    // with the one and builds map entry names from the other.
    Record r{m, i, CamelCase(m->name()), prefix + m->name(), {}};
    if (m->extension_count() > 0 || m->extension_range_count() > 0) {
      return b.Fail("an extension in " + m->full_name());
    }
    if (m->enum_type_count() > 0) return b.Fail("nested enum in " + m->full_name());
    for (int j = 0; j < m->nested_type_count(); ++j) {
      // Map fields make protobuf add nested entry types to the message; these pass, while nested
      // types written in the schema are refused.
      if (!m->nested_type(j)->options().map_entry()) {
        return b.Fail("nested record " + m->nested_type(j)->full_name());
      }
    }
    for (int j = 0; j < m->field_count(); ++j) {
      Field f;
      if (!b.BuildField(m->field(j), r, &f)) return false;
      r.fields.push_back(std::move(f));
    }
    // Added only once all its fields have passed, so out->records holds no half-built record even
    // after a failure.
    out->records.push_back(std::move(r));
  }
  return true;
}

}  // namespace record::gen
