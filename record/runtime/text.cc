/*
 * Writes records as one line of text, each field as its name, a colon, the value and a space.
 * Nested content stands between Open and Close, which have to be called in pairs. TextOf runs a
 * record's own writing function over a fresh writer, and the field methods add to the same string
 * in call order. Unknown prints undecoded fields straight from their wire bytes, with field
 * numbers for names.
 */
#include "record/runtime/text.h"

#include <fmt/format.h>

#include <cmath>

#include "record/runtime/wire.h"

namespace record::runtime {

void TextWriter::Name(std::string_view name) {
  out_.append(name);
  out_.push_back(':');
}

void TextWriter::Int(std::string_view name, int64_t v) {
  Name(name);
  fmt::format_to(std::back_inserter(out_), "{} ", v);
}

void TextWriter::Uint(std::string_view name, uint64_t v) {
  Name(name);
  fmt::format_to(std::back_inserter(out_), "{} ", v);
}

void TextWriter::Bool(std::string_view name, bool v) {
  Name(name);
  out_.append(v ? "true " : "false ");
}

void TextWriter::Double(std::string_view name, double v) {
  Name(name);
  // Handled apart from fmt, so that a NaN's sign bit does not show in the text.
  if (std::isnan(v)) {
    out_.append("nan ");
  } else if (std::isinf(v)) {
    out_.append(v > 0 ? "inf " : "-inf ");
  } else {
    fmt::format_to(std::back_inserter(out_), "{} ", v);
  }
}

void TextWriter::Quoted(std::string_view name, std::string_view v) {
  Name(name);
  out_.push_back('"');
  // Read as unsigned, so that bytes from 0x80 up stay positive in the range test and the octal
  // output.
  for (unsigned char c : v) {
    switch (c) {
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '"':
        out_.append("\\\"");
        break;
      case '\'':
        out_.append("\\'");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          out_.push_back(static_cast<char>(c));
        } else {
          // Three digits at all times, so that a digit following in the text is not read as part
          // of the escape: byte 1 and then the character 2 give \0012. Text beyond ASCII is
          // escaped byte by byte, so c3 a9 becomes \303\251.
          fmt::format_to(std::back_inserter(out_), "\\{:03o}", c);
        }
    }
  }
  out_.append("\" ");
}

void TextWriter::Enum(std::string_view name, std::string_view valueName, int32_t v) {
  // A number without a known name is printed as a number, so the value is not lost.
  if (valueName.empty()) {
    Int(name, v);
    return;
  }
  Name(name);
  out_.append(valueName);
  out_.push_back(' ');
}

void TextWriter::Enum(std::string_view name, const std::map<int32_t, std::string>& names,
                      int32_t v) {
  auto it = names.find(v);
  Enum(name, it != names.end() ? std::string_view(it->second) : std::string_view(), v);
}

void TextWriter::Bytes(std::string_view name, const std::optional<std::string>& v) {
  // Absent and empty look the same in the text: neither prints anything.
  if (v && !v->empty()) Quoted(name, *v);
}

void TextWriter::List(std::string_view name, const std::vector<std::string>& v) {
  for (const std::string& e : v) Quoted(name, e);
}
void TextWriter::List(std::string_view name, const std::vector<int64_t>& v) {
  for (int64_t e : v) Int(name, e);
}
void TextWriter::List(std::string_view name, const std::vector<uint64_t>& v) {
  for (uint64_t e : v) Uint(name, e);
}
void TextWriter::List(std::string_view name, const std::vector<int32_t>& v) {
  for (int32_t e : v) Int(name, e);
}

// Writes one bracketed group per entry, the field name repeated each time, in the map's ascending
// key order. An empty map leaves no trace.
template <class M>
void TextWriter::MapOf(std::string_view name, const M& m) {
  for (const auto& [k, e] : m) {
    Open(name);
    Key(k);
    Value(e);
    Close();
  }
}

void TextWriter::Map(std::string_view name, const std::map<int64_t, std::string>& m) {
  MapOf(name, m);
}
void TextWriter::Map(std::string_view name, const std::map<int64_t, uint64_t>& m) {
  MapOf(name, m);
}
void TextWriter::Map(std::string_view name, const std::map<int64_t, bool>& m) { MapOf(name, m); }
void TextWriter::Map(std::string_view name, const std::map<std::string, std::string>& m) {
  MapOf(name, m);
}
void TextWriter::Map(std::string_view name, const std::map<std::string, uint64_t>& m) {
  MapOf(name, m);
}
void TextWriter::Map(std::string_view name, const std::map<std::string, bool>& m) {
  MapOf(name, m);
}

void TextWriter::Open(std::string_view name) {
  Name(name);
  out_.push_back('<');
}

void TextWriter::Close() { out_.append("> "); }

// Walks the bytes key by key: 08 96 01 has key 8, so field 1 with wire type 0, and prints 1:150.
// Malformed or truncated data ends the walk without an error, and the text written up to there
// stays.
void TextWriter::Unknown(std::string_view bytes) {
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  int depth = 0;
  while (p < end) {
    uint64_t key;
    if (ReadVarint(p, end, key) != VarintStatus::kOk) return;
    std::string num = std::to_string(key >> 3);
    switch (key & 7) {
      case 0: {
        uint64_t v;
        if (ReadVarint(p, end, v) != VarintStatus::kOk) return;
        Uint(num, v);
        break;
      }
      case 1:
        if (end - p < 8) return;
        Name(num);
        fmt::format_to(std::back_inserter(out_), "0x{:016x} ", LoadFixed64(p));
        p += 8;
        break;
      case 2: {
        uint64_t n;
        // Compared with the bytes left before p moves, as unsigned numbers, so a huge length is
        // refused instead of wrapping round.
        if (ReadVarint(p, end, n) != VarintStatus::kOk || n > static_cast<uint64_t>(end - p)) {
          return;
        }
        Quoted(num, std::string_view(reinterpret_cast<const char*>(p), n));
        p += n;
        break;
      }
      case 3:
        // A group prints like a nested record. The depth count lets case 4 tell its end from a
        // stray end marker.
        Open(num);
        ++depth;
        break;
      case 4:
        if (depth == 0) return;
        Close();
        --depth;
        break;
      case 5: {
        if (end - p < 4) return;
        // Little-endian: 78 56 34 12 gives 0x12345678. The top byte is cast first because shifting
        // it as an int could reach the sign bit.
        uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
        Name(num);
        fmt::format_to(std::back_inserter(out_), "0x{:08x} ", v);
        p += 4;
        break;
      }
      default:
        return;
    }
  }
}

// The record's type is hidden behind the void pointer, so fn has to be the function for that very
// type.
std::string TextOf(const void* record, TextFn fn) {
  TextWriter w;
  fn(record, w);
  return w.Take();
}

}  // namespace record::runtime
