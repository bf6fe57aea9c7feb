#pragma once

// The common error record: a code and a message, where code 0 is success. Libraries return it
// instead of an error value where their callers test codes, and register the codes they own in
// the process-wide registry at start-up.

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.h"

// Some platform headers define ERROR as a macro, which would silently rename the record below.
#ifdef ERROR
#error "a header included before utils/error.h defines ERROR as a macro"
#endif

namespace utils {

inline constexpr uint64_t ERROR_CODE_success = 0;
inline constexpr uint64_t ERROR_CODE_system_error_remote = 1;
inline constexpr uint64_t ERROR_CODE_system_error_self = 2;

struct ERROR {
  uint64_t Code = 0;
  std::string Msg;

  bool CheckSuccess() const { return Code == ERROR_CODE_success; }
  bool CheckFail() const { return !CheckSuccess(); }
  // The JSON text {"c":code,"m":"msg"}: no blanks, HTML-escaped (<, > and & as \u003c, \u003e,
  // \u0026), U+2028 and U+2029 escaped, and each byte of invalid UTF-8 written as \ufffd.
  std::string String() const;
  // The same text, for where the record stands in for an error.
  std::string Error() const { return String(); }

  friend bool operator==(const ERROR&, const ERROR&) = default;
};

ERROR NewErrorSuccess();
// Code ERROR_CODE_system_error_self with the error's text as the message.
ERROR NewErrorSysSelf(const platform::error::Error& err);

// The process-wide registry from code to text. Entries are only ever added.
class ErrorCodeMap {
 public:
  // Adds code -> text unless the code is present, in one atomic step; true when added.
  bool LoadOrStore(uint64_t code, std::string text);
  std::optional<std::string> Load(uint64_t code) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::string> codes_;
};

ErrorCodeMap& errorCodeMap();

// Adds the code to the registry. A code already present keeps its first text: the refusal is
// logged at error level on the console logger under "error code repeat" and returned as
// "error code repeat:<code>".
platform::error::Error RegisterErrorCode(uint64_t code, std::string text);

// RegisterErrorCode, stopping the process when the code is taken: a clash of codes between
// libraries must end the program at start-up.
void RegErrCodeExistFatal(uint64_t code, std::string text);

// Registers codes 0 to 2 with their texts; part of the package's start-up.
void RegisterBaseErrorCodes();

}  // namespace utils
