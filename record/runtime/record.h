#pragma once

// The common face of every generated record, used where records are handled by name (the
// registry) or generically (the decode entry that resets first).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace record::runtime {

class Record {
 public:
  virtual ~Record() = default;

  virtual void Reset() = 0;
  virtual int64_t Size() const = 0;
  virtual platform::error::Error HookUnmarshal(std::span<const uint8_t> data) = 0;
  virtual platform::error::Result<std::string> Marshal() const = 0;
  virtual std::string String() const = 0;
  virtual void HookDiscardUnknown() = 0;
  // The record's registry name, such as "protos.Message".
  virtual std::string_view TypeName() const = 0;

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record& operator=(const Record&) = default;
};

// The generic decode entry: a fresh decode, not a merge.
inline platform::error::Error Unmarshal(std::span<const uint8_t> data, Record& m) {
  m.Reset();
  return m.HookUnmarshal(data);
}
inline platform::error::Error Unmarshal(std::string_view data, Record& m) {
  return Unmarshal(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), m);
}

// Size and text of a possibly absent record.
template <class T>
int64_t Size(const T* m) {
  return m ? m->Size() : 0;
}
template <class T>
std::string String(const T* m) {
  return m ? m->String() : std::string("<nil>");
}

// What getters of an absent byte string give.
inline const std::string& EmptyString() {
  static const std::string kEmpty;
  return kEmpty;
}

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace record::runtime
