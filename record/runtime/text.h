#pragma once

// The compact one-line text form of records: `name:value ` per written field, nested records
// as `name:<...> `, texts quoted with C escapes.

#include <cstdint>
#include <string>
#include <string_view>

namespace record::runtime {

class TextWriter {
 public:
  void Int(std::string_view name, int64_t v);
  void Uint(std::string_view name, uint64_t v);
  void Bool(std::string_view name, bool v);
  void Double(std::string_view name, double v);
  void Quoted(std::string_view name, std::string_view v);
  // An enum value: its name when it has one, else its number.
  void Enum(std::string_view name, std::string_view valueName, int32_t v);
  void Open(std::string_view name);
  void Close();
  // Renders retained unrecognised bytes field by field, with field numbers as names.
  void Unknown(std::string_view bytes);

  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name);
  std::string out_;
};

}  // namespace record::runtime
