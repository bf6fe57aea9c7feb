// The methods of one generated record: straight-line code per field for size, backward
// encoding, decoding, merging, text form and the rest.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "record/gen/model.h"
#include "record/gen/text.h"

namespace record::gen {
namespace {

std::string Hex(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", c);
  return buf;
}

// Statements that put the field key before p.
std::string KeyBack(const std::string& key) {
  std::string out;
  for (size_t i = key.size(); i-- > 0;) {
    out += "*--p = " + Hex(static_cast<unsigned char>(key[i])) + "; ";
  }
  return out;
}

std::string KeyLen(const Field& f) { return std::to_string(f.keyBytes.size()); }

// The varint value of a number of kind k held in expression e.
std::string AsVarint(Kind k, const std::string& e) {
  switch (k) {
    case Kind::kInt64:
    case Kind::kInt32:
    case Kind::kEnum:
      return "static_cast<uint64_t>(static_cast<int64_t>(" + e + "))";
    default:
      return "static_cast<uint64_t>(" + e + ")";
  }
}

// The member value of a number of kind k from the varint v.
std::string FromVarint(Kind k, const std::string& enumType) {
  switch (k) {
    case Kind::kInt64:
      return "static_cast<int64_t>(v)";
    case Kind::kUint64:
      return "v";
    case Kind::kInt32:
      return "static_cast<int32_t>(static_cast<uint32_t>(v))";
    case Kind::kUint32:
      return "static_cast<uint32_t>(v)";
    case Kind::kEnum:
      return "static_cast<" + enumType + ">(static_cast<int32_t>(static_cast<uint32_t>(v)))";
    default:
      return "v";
  }
}

bool IsVarintKind(Kind k) {
  return k == Kind::kInt64 || k == Kind::kUint64 || k == Kind::kInt32 || k == Kind::kUint32 ||
         k == Kind::kEnum;
}

std::string SizeOf(const Field& f) {
  Vars v = {{"m", f.member}, {"k", KeyLen(f)}};
  if (IsVarintKind(f.kind)) {
    return Sub("  if ($m$ != 0) n += $k$ + rt::VarintSize(" + AsVarint(f.kind, f.member) + ");\n",
               v);
  }
  switch (f.kind) {
    case Kind::kBool:
      return Sub("  if ($m$) n += $k$ + 1;\n", v);
    case Kind::kDouble:
      return Sub("  if ($m$ != 0) n += $k$ + 8;\n", v);
    case Kind::kString:
      return Sub("  if (!$m$.empty()) n += $k$ + rt::VarintSize($m$.size()) + $m$.size();\n", v);
    case Kind::kBytes:
      return Sub(
          "  if ($m$ && !$m$->empty()) n += $k$ + rt::VarintSize($m$->size()) + $m$->size();\n", v);
    case Kind::kRecord:
      return Sub(R"(  if ($m$) {
    int64_t l = $m$->Size();
    n += $k$ + rt::VarintSize(l) + l;
  }
)",
                 v);
    case Kind::kRecordList:
      return Sub(R"(  for (const auto& e : $m$) {
    int64_t l = e.Size();
    n += $k$ + rt::VarintSize(l) + l;
  }
)",
                 v);
    case Kind::kStringList:
    case Kind::kBytesList:
      return Sub("  for (const auto& e : $m$) n += $k$ + rt::VarintSize(e.size()) + e.size();\n",
                 v);
    case Kind::kPackedList:
      return Sub(R"(  if (!$m$.empty()) {
    int64_t l = 0;
    for (auto e : $m$) l += rt::VarintSize()" +
                     AsVarint(f.element, "e") + R"();
    n += $k$ + rt::VarintSize(l) + l;
  }
)",
                 v);
    case Kind::kMap: {
      std::string key = f.mapKey == Kind::kInt64 ? "rt::VarintSize(static_cast<uint64_t>(k))"
                                                 : "rt::VarintSize(k.size()) + k.size()";
      std::string value;
      switch (f.mapValue) {
        case Kind::kBytes:
          value = "if (!e.empty()) l += 1 + rt::VarintSize(e.size()) + e.size();";
          break;
        case Kind::kString:
          value = "l += 1 + rt::VarintSize(e.size()) + e.size();";
          break;
        case Kind::kUint64:
          value = "l += 1 + rt::VarintSize(e);";
          break;
        case Kind::kBool:
          value = "l += 2;";
          break;
        default:
          value =
              "if (e) {\n      int64_t s = e->Size();\n      l += 1 + rt::VarintSize(s) + s;\n    "
              "}";
      }
      return Sub(R"(  for (const auto& [k, e] : $m$) {
    int64_t l = 1 + $key$;
    $value$
    n += $k$ + rt::VarintSize(l) + l;
  }
)",
                 {{"m", f.member}, {"k", KeyLen(f)}, {"key", key}, {"value", value}});
    }
    default:
      return "";
  }
}

std::string EncodeOf(const Field& f) {
  Vars v = {{"m", f.member}, {"key", KeyBack(f.keyBytes)}};
  if (IsVarintKind(f.kind)) {
    return Sub("  if ($m$ != 0) {\n    p = rt::PutVarintBackward(p, " + AsVarint(f.kind, f.member) +
                   ");\n    $key$\n  }\n",
               v);
  }
  switch (f.kind) {
    case Kind::kBool:
      return Sub("  if ($m$) {\n    *--p = 1;\n    $key$\n  }\n", v);
    case Kind::kDouble:
      return Sub(
          "  if ($m$ != 0) {\n    p = rt::PutFixed64Backward(p, std::bit_cast<uint64_t>($m$));\n"
          "    $key$\n  }\n",
          v);
    case Kind::kString:
      return Sub(R"(  if (!$m$.empty()) {
    p = rt::PutBytesBackward(p, $m$.data(), $m$.size());
    p = rt::PutVarintBackward(p, $m$.size());
    $key$
  }
)",
                 v);
    case Kind::kBytes:
      return Sub(R"(  if ($m$ && !$m$->empty()) {
    p = rt::PutBytesBackward(p, $m$->data(), $m$->size());
    p = rt::PutVarintBackward(p, $m$->size());
    $key$
  }
)",
                 v);
    case Kind::kRecord:
      return Sub(R"(  if ($m$) {
    uint8_t* stop = p;
    p = $m$->MarshalBackward(p);
    p = rt::PutVarintBackward(p, static_cast<uint64_t>(stop - p));
    $key$
  }
)",
                 v);
    case Kind::kRecordList:
      return Sub(R"(  for (auto it = $m$.rbegin(); it != $m$.rend(); ++it) {
    uint8_t* stop = p;
    p = it->MarshalBackward(p);
    p = rt::PutVarintBackward(p, static_cast<uint64_t>(stop - p));
    $key$
  }
)",
                 v);
    case Kind::kStringList:
    case Kind::kBytesList:
      return Sub(R"(  for (auto it = $m$.rbegin(); it != $m$.rend(); ++it) {
    p = rt::PutBytesBackward(p, it->data(), it->size());
    p = rt::PutVarintBackward(p, it->size());
    $key$
  }
)",
                 v);
    case Kind::kPackedList:
      // Written element by element from the last one, which leaves them in list order.
      return Sub(R"(  if (!$m$.empty()) {
    uint8_t* stop = p;
    for (auto it = $m$.rbegin(); it != $m$.rend(); ++it) {
      p = rt::PutVarintBackward(p, )" +
                     AsVarint(f.element, "*it") + R"();
    }
    p = rt::PutVarintBackward(p, static_cast<uint64_t>(stop - p));
    $key$
  }
)",
                 v);
    case Kind::kMap: {
      std::string value;
      switch (f.mapValue) {
        case Kind::kBytes:
          value = R"(if (!e.empty()) {
      p = rt::PutBytesBackward(p, e.data(), e.size());
      p = rt::PutVarintBackward(p, e.size());
      *--p = 0x12;
    })";
          break;
        case Kind::kString:
          value = R"(p = rt::PutBytesBackward(p, e.data(), e.size());
    p = rt::PutVarintBackward(p, e.size());
    *--p = 0x12;)";
          break;
        case Kind::kUint64:
          value = "p = rt::PutVarintBackward(p, e);\n    *--p = 0x10;";
          break;
        case Kind::kBool:
          value = "*--p = e ? 1 : 0;\n    *--p = 0x10;";
          break;
        default:
          value = R"(if (e) {
      uint8_t* vstop = p;
      p = e->MarshalBackward(p);
      p = rt::PutVarintBackward(p, static_cast<uint64_t>(vstop - p));
      *--p = 0x12;
    })";
      }
      std::string key =
          f.mapKey == Kind::kInt64
              ? "p = rt::PutVarintBackward(p, static_cast<uint64_t>(k));\n    *--p = 0x08;"
              : "p = rt::PutBytesBackward(p, k.data(), k.size());\n    p = "
                "rt::PutVarintBackward(p, k.size());\n    *--p = 0x0a;";
      // Taken from the highest key down, so the entries stand in ascending key order.
      return Sub(
          R"(  for (auto it = $m$.rbegin(); it != $m$.rend(); ++it) {
    const auto& k = it->first;
    const auto& e = it->second;
    uint8_t* stop = p;
    $value$
    $keypart$
    p = rt::PutVarintBackward(p, static_cast<uint64_t>(stop - p));
    $key$
  }
)",
          {{"m", f.member}, {"key", KeyBack(f.keyBytes)}, {"value", value}, {"keypart", key}});
    }
    default:
      return "";
  }
}

const char* kWrong = "if (wireType != $w$) return rt::WrongWireTypeError(wireType, \"$m$\");\n";
const char* kLength =
    "const uint8_t* stop = nullptr;\n        if (Error e = rt::ReadLength(p, end, begin, stop, "
    "kErrs)) "
    "return e;\n";

std::string DecodeOf(const Record& r, const Field& f) {
  Vars v = {{"m", f.member}, {"t", f.valueType}, {"r", r.type}};
  std::string head = "      case " + std::to_string(f.desc->number()) + ": {\n        ";
  std::string tail = "        break;\n      }\n";
  if (IsVarintKind(f.kind)) {
    // The member takes whatever bits arrived, also when the input is cut off inside the varint.
    return head + Sub(kWrong, {{"w", "0"}, {"m", f.name}}) +
           Sub(R"(        uint64_t v = 0;
        rt::VarintStatus st = rt::ReadVarint(p, end, v);
        $m$ = )" + FromVarint(f.kind, f.enumType) +
                   R"(;
        if (st != rt::VarintStatus::kOk) return rt::VarintError(st, kErrs.intOverflow);
)",
               v) +
           tail;
  }
  switch (f.kind) {
    case Kind::kBool:
      return head + Sub(kWrong, {{"w", "0"}, {"m", f.name}}) +
             Sub(R"(        uint64_t v = 0;
        rt::VarintStatus st = rt::ReadVarint(p, end, v);
        if (st != rt::VarintStatus::kOk) return rt::VarintError(st, kErrs.intOverflow);
        $m$ = v != 0;
)",
                 v) +
             tail;
    case Kind::kDouble:
      return head + Sub(kWrong, {{"w", "1"}, {"m", f.name}}) +
             Sub(R"(        if (end - p < 8) return rt::ErrUnexpectedEOF;
        $m$ = std::bit_cast<double>(rt::LoadFixed64(p));
        p += 8;
)",
                 v) +
             tail;
    default:
      break;
  }
  std::string body;
  switch (f.kind) {
    case Kind::kString:
      body = "        $m$.assign(reinterpret_cast<const char*>(p), stop - p);\n";
      break;
    case Kind::kBytes:
      body = R"(        if ($m$) {
          $m$->assign(reinterpret_cast<const char*>(p), stop - p);
        } else {
          $m$.emplace(reinterpret_cast<const char*>(p), stop - p);
        }
)";
      break;
    case Kind::kRecord:
      body = R"(        if (depth >= rt::kMaxDepth) return rt::ErrNestingTooDeep;
        if (!$m$) $m$.emplace();
        if (Error e = $m$->UnmarshalDepth(p, stop, depth + 1)) return e;
)";
      break;
    case Kind::kRecordList:
      body = R"(        if (depth >= rt::kMaxDepth) return rt::ErrNestingTooDeep;
        if (Error e = $m$.emplace_back().UnmarshalDepth(p, stop, depth + 1)) return e;
)";
      break;
    case Kind::kStringList:
    case Kind::kBytesList:
      body = "        $m$.emplace_back(reinterpret_cast<const char*>(p), stop - p);\n";
      break;
    case Kind::kPackedList:
      return head +
             Sub(R"(if (wireType == 0) {
          uint64_t v;
          rt::VarintStatus st = rt::ReadVarint(p, end, v);
          if (st != rt::VarintStatus::kOk) return rt::VarintError(st, kErrs.intOverflow);
          $m$.push_back()" +
                     FromVarint(f.element, "") +
                     R"();
          break;
        }
        )" + Sub(kWrong, {{"w", "2"}, {"m", f.name}}) +
                     "        " + kLength + R"(        if ($m$.empty()) {
          size_t count = 0;
          for (const uint8_t* q = p; q < stop; ++q) count += *q < 0x80;
          $m$.reserve(count);
        }
        while (p < stop) {
          uint64_t v;
          rt::VarintStatus st = rt::ReadVarint(p, stop, v);
          if (st != rt::VarintStatus::kOk) return rt::VarintError(st, kErrs.intOverflow);
          $m$.push_back()" +
                     FromVarint(f.element, "") +
                     R"();
        }
)",
                 v) +
             tail;
    case Kind::kMap: {
      std::string keyDecl = f.mapKey == Kind::kInt64 ? "int64_t k = 0;" : "std::string k;";
      std::string keyRead = f.mapKey == Kind::kInt64 ? R"(uint64_t v;
            rt::VarintStatus st = rt::ReadVarint(p, stop, v);
            if (st != rt::VarintStatus::kOk) return rt::VarintError(st, kErrs.intOverflow);
            k = static_cast<int64_t>(v);)"
                                                     : R"(const uint8_t* ks = nullptr;
            if (Error e2 = rt::ReadLength(p, stop, begin, ks, kErrs)) return e2;
            k.assign(reinterpret_cast<const char*>(p), ks - p);
            p = ks;)";
      std::string valueDecl, valueRead;
      switch (f.mapValue) {
        case Kind::kBytes:
        case Kind::kString:
          valueDecl = "std::string e;";
          valueRead = R"(const uint8_t* vs = nullptr;
            if (Error e2 = rt::ReadLength(p, stop, begin, vs, kErrs)) return e2;
            e.assign(reinterpret_cast<const char*>(p), vs - p);
            p = vs;)";
          break;
        case Kind::kUint64:
        case Kind::kBool:
          valueDecl = f.mapValue == Kind::kBool ? "bool e = false;" : "uint64_t e = 0;";
          valueRead = std::string(R"(uint64_t v;
            rt::VarintStatus st = rt::ReadVarint(p, stop, v);
            if (st != rt::VarintStatus::kOk) return rt::VarintError(st, kErrs.intOverflow);
            )") + (f.mapValue == Kind::kBool ? "e = v != 0;" : "e = v;");
          break;
        default:
          valueDecl = "rt::Box<" + f.valueType + "> e;";
          valueRead = R"(const uint8_t* vs = nullptr;
            if (Error e2 = rt::ReadLength(p, stop, begin, vs, kErrs)) return e2;
            if (depth >= rt::kMaxDepth) return rt::ErrNestingTooDeep;
            if (Error e2 = e.emplace().UnmarshalDepth(p, vs, depth + 1)) return e2;
            p = vs;)";
      }
      return head + Sub(kWrong, {{"w", "2"}, {"m", f.name}}) + "        " + kLength +
             Sub(R"(        $kd$
        $vd$
        while (p < stop) {
          const uint8_t* at = p;
          uint64_t ik;
          rt::VarintStatus ist = rt::ReadVarint(p, stop, ik);
          if (ist != rt::VarintStatus::kOk) return rt::VarintError(ist, kErrs.intOverflow);
          int32_t inum = static_cast<int32_t>(static_cast<uint32_t>(ik >> 3));
          if (inum == 1) {
            $kr$
          } else if (inum == 2) {
            $vr$
          } else {
            // Other fields of an entry are measured and dropped.
            int64_t n = 0;
            if (Error e2 = rt::SkipField(at, end, begin, kErrs, n)) return e2;
            if (n > stop - at) return rt::ErrUnexpectedEOF;
            p = at + n;
          }
        }
        $m$.insert_or_assign(std::move(k), std::move(e));
)",
                 {{"kd", keyDecl},
                  {"vd", valueDecl},
                  {"kr", keyRead},
                  {"vr", valueRead},
                  {"m", f.member}}) +
             tail;
    }
    default:
      break;
  }
  return head + Sub(kWrong, {{"w", "2"}, {"m", f.name}}) + "        " + kLength + Sub(body, v) +
         "        p = stop;\n" + tail;
}

std::string MergeOf(const Field& f) {
  Vars v = {{"m", f.member}};
  switch (f.kind) {
    case Kind::kBool:
      return Sub("  if (src->$m$) $m$ = true;\n", v);
    case Kind::kString:
      return Sub("  if (!src->$m$.empty()) $m$ = src->$m$;\n", v);
    case Kind::kBytes:
      return Sub("  if (src->$m$ && !src->$m$->empty()) $m$ = src->$m$;\n", v);
    case Kind::kRecord:
      return Sub(R"(  if (src->$m$) {
    if (!$m$) $m$.emplace();
    $m$->HookMerge(src->$m$.get());
  }
)",
                 v);
    case Kind::kRecordList:
    case Kind::kStringList:
    case Kind::kBytesList:
    case Kind::kPackedList:
      return Sub("  $m$.insert($m$.end(), src->$m$.begin(), src->$m$.end());\n", v);
    case Kind::kMap:
      return Sub("  for (const auto& [k, e] : src->$m$) $m$.insert_or_assign(k, e);\n", v);
    default:
      return Sub("  if (src->$m$ != 0) $m$ = src->$m$;\n", v);
  }
}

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

std::string DiscardOf(const Field& f) {
  switch (f.kind) {
    case Kind::kRecord:
      return "  if (" + f.member + ") " + f.member + "->HookDiscardUnknown();\n";
    case Kind::kRecordList:
      return "  for (auto& e : " + f.member + ") e.HookDiscardUnknown();\n";
    case Kind::kMap:
      if (f.mapValue != Kind::kRecord) return "";
      return "  for (auto& [k, e] : " + f.member +
             ") {\n    if (e) e->HookDiscardUnknown();\n  }\n";
    default:
      return "";
  }
}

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
      return Sub(R"(  if ($m$ != 0) {
    auto it = $et$_name.find($m$);
    w.Enum("$n$", it != $et$_name.end() ? std::string_view(it->second) : std::string_view(), $m$);
  }
)",
                 v);
    case Kind::kString:
      return Sub("  if (!$m$.empty()) w.Quoted(\"$n$\", $m$);\n", v);
    case Kind::kBytes:
      return Sub("  if ($m$ && !$m$->empty()) w.Quoted(\"$n$\", *$m$);\n", v);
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
      return Sub("  for (const auto& e : $m$) w.Quoted(\"$n$\", e);\n", v);
    case Kind::kPackedList:
      return Sub(std::string("  for (auto e : $m$) w.") +
                     (f.element == Kind::kUint64 ? "Uint" : "Int") + "(\"$n$\", e);\n",
                 v);
    case Kind::kMap: {
      std::string key = f.mapKey == Kind::kInt64 ? "w.Int(\"key\", k);" : "w.Quoted(\"key\", k);";
      std::string value;
      switch (f.mapValue) {
        case Kind::kBytes:
        case Kind::kString:
          value = "w.Quoted(\"value\", e);";
          break;
        case Kind::kUint64:
          value = "w.Uint(\"value\", e);";
          break;
        case Kind::kBool:
          value = "w.Bool(\"value\", e);";
          break;
        default:
          value =
              "if (e) {\n      w.Open(\"value\");\n      e->TextTo(w);\n      w.Close();\n    }";
      }
      return Sub(R"(  for (const auto& [k, e] : $m$) {
    w.Open("$n$");
    $key$
    $value$
    w.Close();
  }
)",
                 {{"m", f.member}, {"n", f.schemaName}, {"key", key}, {"value", value}});
    }
    default:
      return "";
  }
}

}  // namespace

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
  for (const Field& f : r.fields) byNumber.push_back(&f);
  std::sort(byNumber.begin(), byNumber.end(),
            [](const Field* a, const Field* b) { return a->desc->number() > b->desc->number(); });
  for (const Field* f : byNumber) encode += EncodeOf(*f);
  for (const Field& f : r.fields) decode += DecodeOf(r, f);

  return Sub(R"($t$::$t$() = default;
$t$::~$t$() = default;
$t$::$t$(const $t$&) = default;
$t$::$t$($t$&&) noexcept = default;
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
  return {kDescriptor, {$index$}};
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
  std::string out;
  size_t n = static_cast<size_t>(Size());
  // Reserving first keeps the length passed to the writer exact (libstdc++ 12 passes the grown
  // capacity when resize_and_overwrite has to allocate).
  out.reserve(n);
  out.resize_and_overwrite(n, [&](char* buf, size_t len) {
    MarshalBackward(reinterpret_cast<uint8_t*>(buf) + len);
    return len;
  });
  return out;
}

::platform::error::Result<int64_t> $t$::MarshalTo(std::span<uint8_t> buf) const {
  int64_t n = Size();
  if (buf.size() < static_cast<size_t>(n)) return std::unexpected(rt::ShortBufferError(buf.size(), n));
  MarshalBackward(buf.data() + n);
  return n;
}

::platform::error::Result<int64_t> $t$::MarshalToSizedBuffer(std::span<uint8_t> buf) const {
  int64_t n = Size();
  if (buf.size() < static_cast<size_t>(n)) return std::unexpected(rt::ShortBufferError(buf.size(), n));
  uint8_t* end = buf.data() + buf.size();
  return end - MarshalBackward(end);
}

::platform::error::Result<std::string> $t$::HookMarshal(std::string buf, bool) const {
  size_t old = buf.size();
  buf.resize(old + static_cast<size_t>(Size()));
  MarshalBackward(reinterpret_cast<uint8_t*>(buf.data()) + buf.size());
  return buf;
}

Error $t$::Unmarshal(std::span<const uint8_t> data) {
  return UnmarshalDepth(data.data(), data.data() + data.size(), 0);
}

Error $t$::Unmarshal(std::string_view data) { return Unmarshal(rt::AsBytes(data)); }

Error $t$::UnmarshalDepth(const uint8_t* p, const uint8_t* end, int depth) {
  (void)depth;
  const uint8_t* const begin = p;
  while (p < end) {
    const uint8_t* fieldStart = p;
    uint64_t key;
    if (rt::VarintStatus st = rt::ReadVarint(p, end, key); st != rt::VarintStatus::kOk) {
      return rt::VarintError(st, kErrs.intOverflow);
    }
    int32_t fieldNum = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    int wireType = static_cast<int>(key & 7);
    if (wireType == 4) return rt::EndGroupError("$schema$");
    if (fieldNum <= 0) return rt::IllegalTagError("$schema$", fieldNum, wireType);
    switch (fieldNum) {
$decode$      default: {
        int64_t n = 0;
        if (Error e = rt::SkipField(fieldStart, end, begin, kErrs, n)) return e;
        if (!unrecognized) unrecognized.emplace();
        unrecognized->append(reinterpret_cast<const char*>(fieldStart), n);
        p = fieldStart + n;
        break;
      }
    }
  }
  return {};
}

void $t$::HookMerge(const $t$* src) {
  if (src == nullptr) return;
  if (src == this) {
    $t$ copy = *src;
    HookMerge(&copy);
    return;
  }
$merge$  if (src->unrecognized && !src->unrecognized->empty()) {
    if (!unrecognized) unrecognized.emplace();
    unrecognized->append(*src->unrecognized);
  }
}

void $t$::HookDiscardUnknown() {
  unrecognized.reset();
$discard$}

void $t$::TextTo(rt::TextWriter& w) const {
$text$  if (unrecognized) w.Unknown(*unrecognized);
}

std::string $t$::String() const {
  rt::TextWriter w;
  TextTo(w);
  return w.Take();
}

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
