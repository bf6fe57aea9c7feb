#pragma once

// The compact one-line text form of records: `name:value ` per written field, nested records
// as `name:<...> `, texts quoted with C escapes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  void Enum(std::string_view name, const std::map<int32_t, std::string>& names, int32_t v);
  // Fields of the other kinds as generated records write them: a byte string only when present
  // and not empty, each element of a list, each map entry as `name:<key:... value:...> `.
  void Bytes(std::string_view name, const std::optional<std::string>& v);
  void List(std::string_view name, const std::vector<std::string>& v);
  void List(std::string_view name, const std::vector<int64_t>& v);
  void List(std::string_view name, const std::vector<uint64_t>& v);
  void List(std::string_view name, const std::vector<int32_t>& v);
  void Map(std::string_view name, const std::map<int64_t, std::string>& m);
  void Map(std::string_view name, const std::map<int64_t, uint64_t>& m);
  void Map(std::string_view name, const std::map<int64_t, bool>& m);
  void Map(std::string_view name, const std::map<std::string, std::string>& m);
  void Map(std::string_view name, const std::map<std::string, uint64_t>& m);
  void Map(std::string_view name, const std::map<std::string, bool>& m);
  void Key(int64_t k) { Int("key", k); }
  void Key(const std::string& k) { Quoted("key", k); }
  void Open(std::string_view name);
  void Close();
  // Renders retained unrecognised bytes field by field, with field numbers as names.
  void Unknown(std::string_view bytes);

  std::string Take() { return std::move(out_); }

 private:
  void Name(std::string_view name);
  void Value(const std::string& v) { Quoted("value", v); }
  void Value(uint64_t v) { Uint("value", v); }
  void Value(bool v) { Bool("value", v); }
  template <class M>
  void MapOf(std::string_view name, const M& m);
  std::string out_;
};

// The text form of a record whose fields fn writes.
using TextFn = void (*)(const void* record, TextWriter& w);
template <class T>
void WriteText(const void* record, TextWriter& w) {
  static_cast<const T*>(record)->TextTo(w);
}
std::string TextOf(const void* record, TextFn fn);

}  // namespace record::runtime
