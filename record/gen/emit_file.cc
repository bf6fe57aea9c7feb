// The file-level parts of the generated code: the header with the classes, enums and per-file
// values, and the source with the error values, descriptor and registration steps.

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

#include "record/gen/model.h"
#include "record/gen/text.h"

namespace record::gen {
namespace {

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string ByteArray(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    out += " " + std::to_string(static_cast<unsigned char>(bytes[i])) + ",";
  }
  return out;
}

std::string EnumDecl(const File&, const Enum& e) {
  std::string out = "enum " + e.type + " : int32_t {\n";
  for (int i = 0; i < e.desc->value_count(); ++i) {
    const auto* v = e.desc->value(i);
    out += "  " + e.type + "_" + v->name() + " = " + std::to_string(v->number()) + ",\n";
  }
  out += "};\n";
  out += Sub(R"(extern const std::map<int32_t, std::string> $t$_name;
extern const std::map<std::string, int32_t> $t$_value;
// The value's name, or its decimal number when it has none.
std::string String($t$ v);
std::pair<std::span<const uint8_t>, std::vector<int>> EnumDescriptor($t$);

)",
             {{"t", e.type}});
  return out;
}

// What a getter returns: numbers by value, everything else by reference.
std::string GetterType(const Field& f) {
  switch (f.kind) {
    case Kind::kBytes:
      return "const std::string&";
    case Kind::kRecord:
      return "const " + f.valueType + "&";
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kBool:
    case Kind::kDouble:
    case Kind::kEnum:
      return f.cppType;
    default:
      return "const " + f.cppType + "&";
  }
}

std::string Getter(const Record& r, const Field& f) {
  std::string ret = GetterType(f);
  std::string body = "return $m$;";
  if (f.kind == Kind::kBytes) body = "return $m$ ? *$m$ : ::record::runtime::EmptyString();";
  if (f.kind == Kind::kRecord) {
    body = "return $m$ ? *$m$ : " + f.valueType + "::default_instance();";
  }
  return Sub("inline " + ret + " $r$::$g$() const { " + body + " }\n",
             {{"r", r.type}, {"g", f.getter}, {"m", f.member}});
}

std::string ClassDecl(const Record& r) {
  std::string members;
  std::string getters;
  for (const Field& f : r.fields) {
    // Only numbers need an initialiser; one on a Box member would need the record type complete.
    bool number = GetterType(f) == f.cppType;
    members += "  " + f.cppType + " " + f.member + (number ? "{};\n" : ";\n");
    std::string ret = GetterType(f);
    getters += "  " + ret + " " + f.getter + "() const;\n";
  }
  return Sub(R"(class $t$ final : public ::record::runtime::Record {
 public:
  $t$();
  ~$t$() override;
  $t$(const $t$&);
  $t$($t$&&) noexcept;
  $t$& operator=(const $t$&);
  $t$& operator=($t$&&) noexcept;

$members$  // Fields met in decoding that this record does not declare, key included.
  std::optional<std::string> unrecognized;

  void Reset() override;
  std::string String() const override;
  void ProtoMessage() const {}
  // The compressed descriptor of the schema file and the record's path in it.
  std::pair<std::span<const uint8_t>, std::vector<int>> Descriptor() const;
  int64_t Size() const override;
  ::platform::error::Result<std::string> Marshal() const override;
  // Writes the encoding at the start of buf, which must hold Size() bytes.
  ::platform::error::Result<int64_t> MarshalTo(std::span<uint8_t> buf) const;
  // Writes the encoding so that it ends at the end of buf, which must hold Size() bytes.
  ::platform::error::Result<int64_t> MarshalToSizedBuffer(std::span<uint8_t> buf) const;
  // Decodes data into this record, merging with what it holds.
  ::platform::error::Error Unmarshal(std::span<const uint8_t> data);
  ::platform::error::Error Unmarshal(std::string_view data);
  ::platform::error::Error HookUnmarshal(std::span<const uint8_t> data) override {
    return Unmarshal(data);
  }
  // Appends the encoding to buf; the encoding is the same with or without the flag.
  ::platform::error::Result<std::string> HookMarshal(std::string buf, bool deterministic) const;
  // Merges src as decoding its encoding into this record would; a null src changes nothing.
  void HookMerge(const $t$* src);
  int64_t HookSize() const { return Size(); }
  void HookDiscardUnknown() override;
  std::string_view TypeName() const override { return "$reg$"; }
  // The empty record that getters give for an absent member of this type.
  static const $t$& default_instance();

$getters$
  // Used by enclosing records: the encoding written backwards so that it ends at p (returns its
  // first byte), decoding at a nesting depth, and the text form's fields.
  uint8_t* MarshalBackward(uint8_t* p) const;
  ::platform::error::Error UnmarshalDepth(const uint8_t* p, const uint8_t* end, int depth);
  // Decodes the current record of r into this one; false on a fault, whose error r holds.
  bool DecodeFields(::record::runtime::Reader& r);
  void TextTo(::record::runtime::TextWriter& w) const;
};

)",
             {{"t", r.type}, {"members", members}, {"getters", getters}, {"reg", r.registryName}});
}

}  // namespace

std::string EmitHeader(const File& f) {
  std::string out = "// Generated by the record plugin from " + f.desc->name() +
                    ". Do not edit.\n#pragma once\n\n";
  for (const char* h :
       {"cstdint", "map", "optional", "span", "string", "string_view", "utility", "vector"}) {
    out += std::string("#include <") + h + ">\n";
  }
  out += "\n#include \"platform/error/error.h\"\n#include \"record/runtime/box.h\"\n";
  out += "#include \"record/runtime/record.h\"\n#include \"record/runtime/text.h\"\n";
  for (const auto& inc : f.includes) out += "#include \"" + inc + "\"\n";
  out += "\nnamespace record::runtime {\nclass Reader;\n}  // namespace record::runtime\n";
  out += "\nnamespace " + f.ns + " {\n\n";
  out += Sub(R"(// Decode errors of $file$; compare by identity.
extern const ::platform::error::Error ErrInvalidLength$b$;
extern const ::platform::error::Error ErrIntOverflow$b$;
extern const ::platform::error::Error ErrUnexpectedEndOfGroup$b$;
// Measures the one field whose key starts data; its length, key included.
::platform::error::Result<int64_t> skip$b$(std::span<const uint8_t> data);
// The gzip-compressed serialised descriptor of $file$.
std::span<const uint8_t> FileDescriptor$b$();
// Start-up registration: the enums, records and map entry types of $file$, then the file itself.
void RegisterTypes$b$();
void RegisterFile$b$();

)",
             {{"b", f.base}, {"file", f.desc->name()}});
  for (const Enum& e : f.enums) out += EnumDecl(f, e);
  for (const Record& r : f.records) out += "class " + r.type + ";\n";
  out += "\n";
  for (const Record& r : f.records) out += ClassDecl(r);
  for (const Record& r : f.records) {
    for (const Field& fl : r.fields) out += Getter(r, fl);
  }
  out += "\n}  // namespace " + f.ns + "\n";
  return out;
}

namespace {

// Gives each of the file's own names in the generated source's anonymous namespace the file's
// base name, so that the sources of one record library can be compiled as one translation unit.
std::string Private(std::string text, const File& f) {
  for (const std::string name : {"kErrs", "kDescriptor"}) {
    const auto ident = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      const size_t end = at + name.size();
      if ((at > 0 && ident(text[at - 1])) || (end < text.size() && ident(text[end]))) {
        at = end;
        continue;
      }
      text.insert(end, f.base);
      at = end + f.base.size();
    }
  }
  return text;
}

}  // namespace

std::string EmitSource(const File& f) {
  std::string out = "// Generated by the record plugin from " + f.desc->name() +
                    ". Do not edit.\n#include \"" + f.dir + "/" + f.stem + ".rec.h\"\n\n";
  out += "#include <bit>\n#include <memory>\n\n#include \"record/runtime/decode.h\"\n";
  out += "#include \"record/runtime/encode.h\"\n#include \"record/runtime/merge.h\"\n";
  out += "#include \"record/runtime/registry.h\"\n#include \"record/runtime/wire.h\"\n\n";
  out += "namespace " + f.ns + " {\n\n";
  out += "namespace rt = ::record::runtime;\nusing ::platform::error::Error;\n\n";

  pb::FileDescriptorProto proto;
  f.desc->CopyTo(&proto);
  for (int i = 0; i < proto.message_type_size(); ++i) {
    // json_name is filled for plugins but not by CopyTo.
    const pb::Descriptor* m = f.desc->message_type(i);
    for (int j = 0; j < m->field_count(); ++j) {
      proto.mutable_message_type(i)->mutable_field(j)->set_json_name(m->field(j)->json_name());
    }
  }
  if (f.switches) {
    // The switches a schema sets for the generator that writes the encoder, decoder and size
    // operations: extension options of the file, which mean nothing to the encoding. They are
    // written here as the plain fields they are on the wire, so the schema needs no import of
    // their definitions. Ascending, as a compiler writes extensions.
    pb::UnknownFieldSet* u =
        proto.mutable_options()->GetReflection()->MutableUnknownFields(proto.mutable_options());
    for (const auto& [number, on] : {std::pair{63017, 1}, {63018, 1}, {63020, 1}, {63027, 0}}) {
      u->AddVarint(number, on);
    }
  }
  std::string serialized;
  proto.SerializeToString(&serialized);

  out += Sub(R"(const Error ErrInvalidLength$b$ =
    Error::New("proto: negative length found during unmarshaling");
const Error ErrIntOverflow$b$ = Error::New("proto: integer overflow");
const Error ErrUnexpectedEndOfGroup$b$ = Error::New("proto: unexpected end of group");

namespace {
const rt::FileErrors kErrs{ErrInvalidLength$b$, ErrIntOverflow$b$, ErrUnexpectedEndOfGroup$b$};
const uint8_t kDescriptor[] = {$desc$
};
}  // namespace

::platform::error::Result<int64_t> skip$b$(std::span<const uint8_t> data) {
  return rt::Skip(data.data(), data.data() + data.size(), kErrs);
}

std::span<const uint8_t> FileDescriptor$b$() { return kDescriptor; }

)",
             {{"b", f.base}, {"desc", ByteArray(Gzip(serialized))}});

  for (const Enum& e : f.enums) {
    std::string names, values;
    for (int i = 0; i < e.desc->value_count(); ++i) {
      const auto* v = e.desc->value(i);
      names += "    {" + std::to_string(v->number()) + ", \"" + v->name() + "\"},\n";
      values += "    {\"" + v->name() + "\", " + std::to_string(v->number()) + "},\n";
    }
    out +=
        Sub(R"(const std::map<int32_t, std::string> $t$_name = {
$names$};
const std::map<std::string, int32_t> $t$_value = {
$values$};

std::string String($t$ v) {
  auto it = $t$_name.find(v);
  return it != $t$_name.end() ? it->second : std::to_string(static_cast<int32_t>(v));
}

std::pair<std::span<const uint8_t>, std::vector<int>> EnumDescriptor($t$) {
  return rt::DescriptorPath(kDescriptor, $i$);
}

)",
            {{"t", e.type}, {"names", names}, {"values", values}, {"i", std::to_string(e.index)}});
  }

  for (const Record& r : f.records) out += EmitRecordMethods(f, r);

  std::string types;
  for (const Enum& e : f.enums) {
    types += Sub("  rt::RegisterEnum(\"$n$\", &$t$_name, &$t$_value);\n",
                 {{"n", e.registryName}, {"t", e.type}});
  }
  for (const Record& r : f.records) {
    types += Sub("  rt::RegisterType(\"$n$\", rt::MakeRecord<$t$>);\n",
                 {{"n", r.registryName}, {"t", r.type}});
    std::vector<std::string> entries;
    for (const Field& fl : r.fields) {
      if (fl.kind == Kind::kMap) entries.push_back(fl.entryName);
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) types += "  rt::RegisterMapEntry(\"" + e + "\");\n";
  }
  out += Sub(R"(void RegisterTypes$b$() {
$types$}

void RegisterFile$b$() { rt::RegisterFile("$file$", kDescriptor); }

}  // namespace $ns$
)",
             {{"b", f.base}, {"types", types}, {"file", f.desc->name()}, {"ns", f.ns}});
  return Private(std::move(out), f);
}

}  // namespace record::gen
