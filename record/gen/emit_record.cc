// The methods of one generated record: a call into the run time per field for size, backward
// encoding, decoding, merging and text form, and the rest.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "record/gen/model.h"
#include "record/gen/text.h"

namespace record::gen {
namespace {

// The field key as the number that the writers put in varint form.
std::string KeyValue(const Field& f) {
  // Undoes the varint form of the key: each byte gives its low seven bits, the first byte the
  // lowest. Bytes 82 01 become 0x02 | (1 << 7) = 0x82, which is field 16 with wire type 2.
  uint64_t v = 0;
  for (size_t i = 0; i < f.keyBytes.size(); ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(f.keyBytes[i]) & 0x7f) << (7 * i);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02llx", static_cast<unsigned long long>(v));
  return buf;
}

// Bytes the key takes on the wire: one for field numbers up to 15, two from 16 to 2047. SizeOf
// adds this where EncodeOf passes KeyValue, so both must come from the same keyBytes.
std::string KeyLen(const Field& f) { return std::to_string(f.keyBytes.size()); }

// The varint value of a number of kind k held in expression e.
std::string AsVarint(Kind k, const std::string& e) {
  // Signed kinds are widened to 64 bits before the unsigned cast, so an int32 of -1 becomes 2^64 -
  // 1 and takes ten varint bytes, as protobuf requires for negative int32 and enum values.
  switch (k) {
    case Kind::kInt64:
    case Kind::kInt32:
    case Kind::kEnum:
      return "static_cast<uint64_t>(static_cast<int64_t>(" + e + "))";
    default:
      return "static_cast<uint64_t>(" + e + ")";
  }
}

bool IsVarintKind(Kind k) {
  // Bool is absent although it is a varint on the wire: it is written only when true, so its value
  // is a fixed single byte and it has its own case in SizeOf and EncodeOf.
  return k == Kind::kInt64 || k == Kind::kUint64 || k == Kind::kInt32 || k == Kind::kUint32 ||
         k == Kind::kEnum;
}

// The extra argument of the run-time map functions whose value is a string: whether it is a byte
// string, which is left out when empty.
std::string MapFlag(const Field& f) {
  // The leading comma is part of the result, because the templates place $flag$ straight after the
  // last argument. For other value kinds the empty string leaves the call without the extra
  // argument.
  switch (f.mapValue) {
    case Kind::kBytes:
      return ", true";
    case Kind::kString:
      return ", false";
    default:
      return "";
  }
}

// Emits the statement that adds one field to n in Size(). Its condition and byte count must match
// what EncodeOf writes for the same kind, because the Marshal functions take their buffer size
// from Size() and the encoding is then written backwards from the end. A new kind needs a case in
// both.
std::string SizeOf(const Field& f) {
  Vars v = {{"m", f.member}, {"k", KeyLen(f)}, {"flag", MapFlag(f)}};
  if (IsVarintKind(f.kind)) {
    // A uint32 of 300 with a one-byte key adds 1 + 2 = 3; zero adds nothing, since proto3 leaves
    // default numbers out.
    return Sub("  if ($m$ != 0) n += $k$ + rt::VarintSize(" + AsVarint(f.kind, f.member) + ");\n",
               v);
  }
  switch (f.kind) {
    case Kind::kBool:
      return Sub("  if ($m$) n += $k$ + 1;\n", v);
    case Kind::kDouble:
      return Sub("  if ($m$ != 0) n += $k$ + 8;\n", v);
    case Kind::kString:
      return Sub("  n += rt::StringSize($m$, $k$);\n", v);
    case Kind::kBytes:
      return Sub("  n += rt::BytesSize($m$, $k$);\n", v);
    case Kind::kRecord:
      // Presence decides, not content: an empty nested record that is present still counts its key
      // and a zero length, while an absent one counts nothing.
      return Sub("  if ($m$) n += rt::NestedSize(*$m$, $k$);\n", v);
    case Kind::kRecordList:
    case Kind::kStringList:
    case Kind::kBytesList:
      return Sub("  n += rt::ListSize($m$, $k$);\n", v);
    case Kind::kPackedList:
      return Sub("  n += rt::PackedSize($m$, $k$);\n", v);
    case Kind::kMap:
      return Sub("  n += rt::MapSize($m$, $k$$flag$);\n", v);
    default:
      return "";
  }
}

// Emits the statement that writes one field in front of p and moves p to the new first byte.
// Because writing runs backwards, the statements have to be joined from the highest field number
// to the lowest; EmitRecordMethods does that sorting.
std::string EncodeOf(const Field& f) {
  Vars v = {{"m", f.member}, {"key", KeyValue(f)}, {"flag", MapFlag(f)}};
  if (IsVarintKind(f.kind)) {
    return Sub(
        "  if ($m$ != 0) p = rt::PutVarintField(p, " + AsVarint(f.kind, f.member) + ", $key$);\n",
        v);
  }
  switch (f.kind) {
    case Kind::kBool:
      return Sub("  if ($m$) p = rt::PutVarintField(p, 1, $key$);\n", v);
    case Kind::kDouble:
      // The bit pattern is written, not a converted value: 1.0 goes out as 0x3ff0000000000000,
      // whereas a numeric cast would give 1.
      return Sub(
          "  if ($m$ != 0) p = rt::PutFixed64Field(p, std::bit_cast<uint64_t>($m$), $key$);\n", v);
    case Kind::kString:
      return Sub("  p = rt::PutString(p, $m$, $key$);\n", v);
    case Kind::kBytes:
      return Sub("  p = rt::PutBytes(p, $m$, $key$);\n", v);
    case Kind::kRecord:
      return Sub("  if ($m$) p = rt::PutNested(p, *$m$, $key$);\n", v);
    case Kind::kRecordList:
    case Kind::kStringList:
    case Kind::kBytesList:
      return Sub("  p = rt::PutList(p, $m$, $key$);\n", v);
    case Kind::kPackedList:
      return Sub("  p = rt::PutPacked(p, $m$, $key$);\n", v);
    case Kind::kMap:
      return Sub("  p = rt::PutMap(p, $m$, $key$$flag$);\n", v);
    default:
      return "";
  }
}

// The Reader function that decodes a field of kind k.
const char* ReaderCall(Kind k) {
  // One name can serve several kinds, since the C++ type of the member passed in picks the
  // overload: Nested takes a single record or a list of them, and Add takes string and bytes
  // lists. Every kind without a case falls through to Map, so a new kind must be added here.
  switch (k) {
    case Kind::kInt64:
      return "Int64";
    case Kind::kUint64:
      return "Uint64";
    case Kind::kInt32:
      return "Int32";
    case Kind::kUint32:
      return "Uint32";
    case Kind::kEnum:
      return "Enum";
    case Kind::kBool:
      return "Bool";
    case Kind::kDouble:
      return "Double";
    case Kind::kString:
      return "String";
    case Kind::kBytes:
      return "Bytes";
    case Kind::kRecord:
    case Kind::kRecordList:
      return "Nested";
    case Kind::kStringList:
    case Kind::kBytesList:
      return "Add";
    case Kind::kPackedList:
      return "Packed";
    default:
      return "Map";
  }
}

// Emits one case of the switch in DecodeFields. The loop there declares ok without a value and
// tests it after the switch, so each case has to set it.
std::string DecodeOf(const Field& f) {
  return Sub("      case $n$:\n        ok = r.$call$(wireType, \"$name$\", $m$);\n        break;\n",
             {{"n", std::to_string(f.desc->number())},
              {"call", ReaderCall(f.kind)},
              {"name", f.name},
              {"m", f.member}});
}

// Merging must give what decoding the encoding of src into this record would. Values that are not
// encoded therefore leave the target alone: src 0 over 5 keeps 5, and a false bool never clears a
// true one. Lists are appended, so [1] merged with [2] becomes [1, 2].
std::string MergeOf(const Field& f) {
  Vars v = {{"m", f.member}};
  switch (f.kind) {
    case Kind::kBool:
      return Sub("  if (src->$m$) $m$ = true;\n", v);
    case Kind::kString:
      return Sub("  rt::MergeString($m$, src->$m$);\n", v);
    case Kind::kBytes:
      return Sub("  rt::MergeBytes($m$, src->$m$);\n", v);
    case Kind::kRecord:
      // An absent target is first filled with an empty record, so the same recursive merge covers
      // both cases. Fields set only in the target's nested record survive, which plain assignment
      // would lose.
      return Sub(R"(  if (src->$m$) {
    if (!$m$) $m$.emplace();
    $m$->HookMerge(src->$m$.get());
  }
)",
                 v);
    case Kind::kRecordList:
      return Sub("  rt::Append($m$, src->$m$);\n", v);
    case Kind::kStringList:
    case Kind::kBytesList:
    case Kind::kPackedList:
      return Sub("  rt::Append($m$, src->$m$);\n", v);
    case Kind::kMap:
      // Entries with the same key are replaced as a whole; their records are not merged field by
      // field.
      if (f.mapValue == Kind::kRecord) {
        return Sub("  for (const auto& [k, e] : src->$m$) $m$.insert_or_assign(k, e);\n", v);
      }
      return Sub("  rt::MergeMap($m$, src->$m$);\n", v);
    default:
      return Sub("  if (src->$m$ != 0) $m$ = src->$m$;\n", v);
  }
}

// Bytes and nested records have an absent state, so they are reset to that and not to an empty
// value, which would still count as present. The default covers strings, lists and maps.
std::string ResetOf(const Field& f) {
  switch (f.kind) {
    case Kind::kInt64:
    case Kind::kUint64:
    case Kind::kInt32:
    case Kind::kUint32:
    case Kind::kDouble:
    case Kind::kEnum:
      return "  " + f.member + " = {};\n";
    case Kind::kBool:
      return "  " + f.member + " = false;\n";
    case Kind::kBytes:
    case Kind::kRecord:
      return "  " + f.member + ".reset();\n";
    default:
      return "  " + f.member + ".clear();\n";
  }
}

// Only kinds that can hold records need a statement, because unknown fields are kept per record;
// the others add nothing to HookDiscardUnknown. The calls recurse, so the whole tree below the
// record is covered.
std::string DiscardOf(const Field& f) {
  switch (f.kind) {
    case Kind::kRecord:
      return "  if (" + f.member + ") " + f.member + "->HookDiscardUnknown();\n";
    case Kind::kRecordList:
      return "  for (auto& e : " + f.member + ") e.HookDiscardUnknown();\n";
    case Kind::kMap:
      if (f.mapValue != Kind::kRecord) return "";
      // A map value can be a null box, hence the test before the call.
      return "  for (auto& [k, e] : " + f.member +
             ") {\n    if (e) e->HookDiscardUnknown();\n  }\n";
    default:
      return "";
  }
}

// Emits one field of the text form, labelled with schemaName, whereas DecodeOf passes name to the
// reader. Numbers at zero, false bools and empty strings are not printed.
std::string TextOf(const Field& f) {
  Vars v = {{"m", f.member}, {"n", f.schemaName}, {"et", f.enumType}};
  switch (f.kind) {
    case Kind::kInt64:
    case Kind::kInt32:
      return Sub("  if ($m$ != 0) w.Int(\"$n$\", $m$);\n", v);
    case Kind::kUint64:
    case Kind::kUint32:
      return Sub("  if ($m$ != 0) w.Uint(\"$n$\", $m$);\n", v);
    case Kind::kBool:
      return Sub("  if ($m$) w.Bool(\"$n$\", true);\n", v);
    case Kind::kDouble:
      return Sub("  if ($m$ != 0) w.Double(\"$n$\", $m$);\n", v);
    case Kind::kEnum:
      // Refers to the value-to-name map that EmitSource defines beside the enum, so its name must
      // keep the same "_name" suffix.
      return Sub("  if ($m$ != 0) w.Enum(\"$n$\", $et$_name, $m$);\n", v);
    case Kind::kString:
      return Sub("  if (!$m$.empty()) w.Quoted(\"$n$\", $m$);\n", v);
    case Kind::kBytes:
      // No guard is emitted, so the writer is also called for an absent member.
      return Sub("  w.Bytes(\"$n$\", $m$);\n", v);
    case Kind::kRecord:
      return Sub(R"(  if ($m$) {
    w.Open("$n$");
    $m$->TextTo(w);
    w.Close();
  }
)",
                 v);
    case Kind::kRecordList:
      return Sub(R"(  for (const auto& e : $m$) {
    w.Open("$n$");
    e.TextTo(w);
    w.Close();
  }
)",
                 v);
    case Kind::kStringList:
    case Kind::kBytesList:
    case Kind::kPackedList:
      return Sub("  w.List(\"$n$\", $m$);\n", v);
    case Kind::kMap:
      if (f.mapValue != Kind::kRecord) return Sub("  w.Map(\"$n$\", $m$);\n", v);
      // Each entry becomes its own block holding the key and a nested "value" block; an entry with
      // a null record prints its key alone.
      return Sub(R"(  for (const auto& [k, e] : $m$) {
    w.Open("$n$");
    w.Key(k);
    if (e) {
      w.Open("value");
      e->TextTo(w);
      w.Close();
    }
    w.Close();
  }
)",
                 v);
    default:
      return "";
  }
}

}  // namespace

// Builds the per-field statements first and then drops them into one template. The result relies
// on names that EmitSource puts in the same source, namely rt, Error, kErrs and kDescriptor, so it
// does not compile by itself.
std::string EmitRecordMethods(const File&, const Record& r) {
  std::string size, encode, decode, merge, reset, discard, text;
  for (const Field& f : r.fields) {
    size += SizeOf(f);
    merge += MergeOf(f);
    reset += ResetOf(f);
    discard += DiscardOf(f);
    text += TextOf(f);
  }
  // Fields are written from the highest number down, whatever their declaration order.
  std::vector<const Field*> byNumber;
  // Pointers into r.fields, which stays unchanged while they are in use; sorting them leaves the
  // declaration order as it is for the other pieces.
  for (const Field& f : r.fields) byNumber.push_back(&f);
  // Descending, because the buffer is filled from its end: writing 3, 2, 1 leaves 1, 2, 3 in the
  // output. MarshalBackward writes the unrecognized bytes before all of these, so they come last.
  std::sort(byNumber.begin(), byNumber.end(),
            [](const Field* a, const Field* b) { return a->desc->number() > b->desc->number(); });
  for (const Field* f : byNumber) encode += EncodeOf(*f);
  for (const Field& f : r.fields) decode += DecodeOf(f);

  // Every snippet ends in a newline or is empty, so a placeholder can share its line with the code
  // after it. In HookMerge, merging a record with itself goes through a copy, so that a list is
  // not appended to while it is being read; [1] becomes [1, 1]. The default instance is never
  // deleted, which keeps references from getters valid during shutdown. DecodeFields puts the
  // enclosing record's error set back once its loop has ended, so later faults there report that
  // record's own errors.
  return Sub(R"($t$::$t$() = default;
$t$::~$t$() = default;
// A copy or move constructs empty and then assigns: the member-by-member code is written once
// for each direction.
$t$::$t$(const $t$& o) : $t$() { *this = o; }
$t$::$t$($t$&& o) noexcept : $t$() { *this = std::move(o); }
$t$& $t$::operator=(const $t$&) = default;
$t$& $t$::operator=($t$&&) noexcept = default;

const $t$& $t$::default_instance() {
  static const $t$* d = new $t$();
  return *d;
}

void $t$::Reset() {
$reset$  unrecognized.reset();
}

std::pair<std::span<const uint8_t>, std::vector<int>> $t$::Descriptor() const {
  return rt::DescriptorPath(kDescriptor, $index$);
}

int64_t $t$::Size() const {
  int64_t n = 0;
$size$  if (unrecognized) n += static_cast<int64_t>(unrecognized->size());
  return n;
}

uint8_t* $t$::MarshalBackward(uint8_t* p) const {
  if (unrecognized) p = rt::PutBytesBackward(p, unrecognized->data(), unrecognized->size());
$encode$  return p;
}

::platform::error::Result<std::string> $t$::Marshal() const {
  return rt::MarshalNew(Size(), this, rt::WriteBackward<$t$>);
}

::platform::error::Result<int64_t> $t$::MarshalTo(std::span<uint8_t> buf) const {
  return rt::MarshalAtStart(buf, Size(), this, rt::WriteBackward<$t$>);
}

::platform::error::Result<int64_t> $t$::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  return rt::MarshalAtEnd(buf, Size(), this, rt::WriteBackward<$t$>);
}

::platform::error::Result<std::string> $t$::HookMarshal(std::string buf, bool) const {
  return rt::MarshalAppend(buf, Size(), this, rt::WriteBackward<$t$>);
}

Error $t$::Unmarshal(std::span<const uint8_t> data) {
  return UnmarshalDepth(data.data(), data.data() + data.size(), 0);
}

Error $t$::Unmarshal(std::string_view data) { return Unmarshal(rt::AsBytes(data)); }

Error $t$::UnmarshalDepth(const uint8_t* p, const uint8_t* end, int depth) {
  return rt::Decode(p, end, depth, kErrs, this, rt::DecodeInto<$t$>);
}

bool $t$::DecodeFields(rt::Reader& r) {
  const rt::FileErrors* outer = r.UseErrors(&kErrs);
  int32_t num = 0;
  int wireType = 0;
  while (r.Next("$schema$", num, wireType)) {
    bool ok;
    switch (num) {
$decode$      default:
        ok = r.Unknown(unrecognized);
        break;
    }
    if (!ok) return false;
  }
  r.UseErrors(outer);
  return r.Done();
}

void $t$::HookMerge(const $t$* src) {
  if (src == nullptr) return;
  if (src == this) {
    $t$ copy = *src;
    HookMerge(&copy);
    return;
  }
$merge$  rt::MergeUnknown(unrecognized, src->unrecognized);
}

void $t$::HookDiscardUnknown() {
  unrecognized.reset();
$discard$}

void $t$::TextTo(rt::TextWriter& w) const {
$text$  if (unrecognized) w.Unknown(*unrecognized);
}

std::string $t$::String() const { return rt::TextOf(this, rt::WriteText<$t$>); }

)",
             {{"t", r.type},
              {"reset", reset},
              {"index", std::to_string(r.index)},
              {"size", size},
              {"encode", encode},
              {"decode", decode},
              {"merge", merge},
              {"discard", discard},
              {"text", text},
              {"schema", r.desc->name()}});
}

}  // namespace record::gen
