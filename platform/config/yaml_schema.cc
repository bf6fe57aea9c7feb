/*
 * Decodes YAML text into variables that the caller registered by key. Schema records pointers;
 * Decoder walks a parsed mapping and the schema together, going down again for a section, and
 * writes each fitting value straight through its pointer. A misfit adds an error and the walk goes
 * on, while a parse failure is caught before the walk starts, so nothing has been written then.
 */
#include "platform/config/yaml_schema.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform::config {

using error::Error;

// Only the pointer is kept, so *dst must outlive each decode with this schema or a copy of it.
Schema& Schema::Int(std::string key, int64_t* dst) {
  fields_.push_back({Field::Kind::Int, std::move(key), dst, nullptr, nullptr});
  return *this;
}

Schema& Schema::Text(std::string key, std::string* dst) {
  fields_.push_back({Field::Kind::Text, std::move(key), nullptr, dst, nullptr});
  return *this;
}

// sub is copied here, so fields added to the caller's object later are not seen.
Schema& Schema::Section(std::string key, Schema sub) {
  fields_.push_back(
      {Field::Kind::Section, std::move(key), nullptr, nullptr, std::make_shared<Schema>(sub)});
  return *this;
}

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    default:
      return "a scalar";
  }
}

// A plain (unquoted) YAML integer: decimal with an optional sign, or 0x / 0o prefixed.
bool ParseInt(const YAML::Node& n, int64_t* out) {
  // yaml-cpp tags a quoted scalar "!", which is how '5' is told from 5.
  if (!n.IsScalar() || n.Tag() == "!") return false;
  std::string_view s = n.Scalar();
  bool neg = false;
  // from_chars takes no sign for an unsigned type, so one sign is cut off here and a second one
  // fails.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  // The end must be reached: 12.5 parses as 12 and stops at the dot.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (neg) {
    // The negative side reaches one further: 2^63 is INT64_MIN with a minus and out of range
    // without.
    if (mag > uint64_t{1} << 63) return false;
    *out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

// A scalar in an error text, kept on one line.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  // Without the cast, bytes of UTF-8 text would be negative where char is signed and turn into
  // spaces.
  for (char c : s) out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
  return out + "\"";
}

}  // namespace

// Kept out of the unnamed namespace because Schema's friend declaration names
// platform::config::Decoder.
class Decoder {
 public:
  void Map(const YAML::Node& node, const Schema& schema, const std::string& prefix) {
    // prefix ends in a dot, as in "Mysql.", which the message cuts off; it is empty for the root.
    if (!node.IsMap()) {
      Fail(node, "cannot decode " + KindName(node) + " into " +
                     (prefix.empty() ? std::string("the settings")
                                     : prefix.substr(0, prefix.size() - 1)) +
                     " (a mapping is expected)");
      return;
    }
    // Going through the document's entries rather than the schema's makes a later duplicate key
    // overwrite an earlier one.
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) continue;
      for (const auto& f : schema.fields_) {
        if (SameKey(kv.first.Scalar(), f.key)) Field(kv.second, f, prefix + f.key);
      }
    }
  }

  std::vector<Error> errors;

 private:
  void Field(const YAML::Node& v, const Schema::Field& f, const std::string& path) {
    if (v.IsNull()) return;  // "key:" with no value leaves the field as it is
    switch (f.kind) {
      case Schema::Field::Kind::Int:
        if (!ParseInt(v, f.i)) {
          std::string what = v.IsScalar() ? Quoted(v.Scalar()) : KindName(v);
          Fail(v, "cannot decode " + what + " into " + path + " (a 64-bit integer)");
        }
        break;
      case Schema::Field::Kind::Text:
        if (v.IsScalar()) {
          *f.s = v.Scalar();
        } else {
          Fail(v, "cannot decode " + KindName(v) + " into " + path + " (a text)");
        }
        break;
      case Schema::Field::Kind::Section:
        Map(v, *f.sub, path + ".");
        break;
    }
  }

  void Fail(const YAML::Node& at, const std::string& text) {
    // Mark counts lines from zero.
    errors.push_back(Error::New("line " + std::to_string(at.Mark().line + 1) + ": " + text));
  }
};

std::vector<Error> Decode(std::string_view yaml, const Schema& schema) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return {Error::New(e.what())};
  }
  Decoder d;
  if (root.IsDefined() && !root.IsNull()) d.Map(root, schema, "");
  return std::move(d.errors);
}

std::vector<Error> DecodeFile(const std::string& path, const Schema& schema) {
  // Linux opens a directory for reading and fails only at the read, so it is refused up front.
  if (std::filesystem::is_directory(path)) {
    return {Error::New("read " + path + ": " + std::strerror(EISDIR))};
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return {Error::New("open " + path + ": " + std::strerror(errno))};
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {Error::New("read " + path + ": " + std::strerror(errno))};
  return Decode(buf.str(), schema);
}

}  // namespace platform::config
