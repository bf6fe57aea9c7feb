#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::config {

// Where the values of a YAML mapping go: each key names a field of the caller's settings.
// Keys are matched without regard to (ASCII) case; keys that match no field are ignored.
class Schema {
 public:
  Schema& Int(std::string key, int64_t* dst);
  Schema& Text(std::string key, std::string* dst);
  Schema& Section(std::string key, Schema sub);

 private:
  friend class Decoder;
  struct Field {
    enum class Kind { Int, Text, Section } kind;
    std::string key;
    int64_t* i = nullptr;
    std::string* s = nullptr;
    std::shared_ptr<Schema> sub;
  };
  std::vector<Field> fields_;
};

// Decodes a YAML document into the fields of schema. A document that does not parse gives that
// one error and sets nothing. Otherwise every value that fits its field is set, and each value
// that does not gives one error (one line of text) and leaves its field as it was. Text values
// are never quoted in an error, as they may be secrets.
std::vector<error::Error> Decode(std::string_view yaml, const Schema& schema);

// Reads the file and decodes it; a file that cannot be read gives that one error.
std::vector<error::Error> DecodeFile(const std::string& path, const Schema& schema);

}  // namespace platform::config
