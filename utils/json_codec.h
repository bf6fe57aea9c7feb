#pragma once

// The JSON codec of the standard encoding: compact texts whose object members come in the order
// they are written, strings HTML-escaped, byte strings as padded standard base64. The error
// record's text form and the chain's record forms are written through it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace utils {

class JsonCodec {
 public:
  explicit JsonCodec(bool escapeHTML) : escapeHTML_(escapeHTML) {}

  bool EscapeHTML() const { return escapeHTML_; }

  // Appends text as a JSON string: '"', '\' and control characters escaped, <, > and & as
  // \u003c, \u003e and \u0026 while HTML escaping is on, U+2028 and U+2029 escaped, and each
  // byte of invalid UTF-8 as \ufffd.
  void AppendQuoted(std::string& out, std::string_view text) const;

  // One JSON text as a tree. An integer literal too large for 64 bits is kept exactly, as a
  // binary value holding its digits (see JsonIntegerLiteral); JSON itself has no binary values.
  platform::error::Result<nlohmann::json> Parse(std::string_view text) const;

 private:
  bool escapeHTML_;
};

// The codec configuration of the utilities, HTML escaping on.
extern const JsonCodec json;

// Writes one JSON text through a codec; members and elements get their commas by themselves.
class JsonWriter {
 public:
  explicit JsonWriter(const JsonCodec& codec) : codec_(codec) {}

  JsonWriter& BeginObject() { return Open('{'); }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray() { return Open('['); }
  JsonWriter& EndArray() { return Close(']'); }
  JsonWriter& Key(std::string_view key);
  JsonWriter& Text(std::string_view text);
  // A byte string as base64; no bytes are written as null, as an unset byte string is.
  JsonWriter& Bytes(std::string_view bytes);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  // A number given as its literal, for integers wider than 64 bits.
  JsonWriter& Number(std::string_view literal);
  JsonWriter& Null();
  std::string Take() { return std::move(out_); }

 private:
  JsonWriter& Open(char c);
  JsonWriter& Close(char c);
  void BeforeValue();

  const JsonCodec& codec_;
  std::string out_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool afterKey_ = false;
};

// Padded standard base64. Decoding skips '\r' and '\n'; anything else outside the alphabet, a
// missing pad or data after the pad fails with "illegal base64 data at input byte N".
std::string EncodeBase64(std::string_view bytes);
platform::error::Result<std::string> DecodeBase64(std::string_view text);

// A member of a JSON object as the standard decoding finds a field: the exact key first, then a
// key equal but for ASCII letter case. Null when the value is not an object or has no such key.
const nlohmann::json* JsonMember(const nlohmann::json& obj, std::string_view key);

// The decimal literal of an integer value of a parsed tree: a 64-bit one or a wider one kept by
// Parse. Fails for any other value.
platform::error::Result<std::string> JsonIntegerLiteral(const nlohmann::json& v);

}  // namespace utils
