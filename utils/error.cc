/*
 * Builds the common error record, writes it as JSON or in its wire form, and keeps the
 * process-wide table of error codes. Registration goes through LoadOrStore, whose answer decides
 * between success, a logged refusal and, in the fatal variant, the end of the process.
 */
#include "utils/error.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/log/abnormal_stop.h"
#include "platform/log/console_logger.h"
#include "utils/json_codec.h"
#include "utils/protos/error.rec.h"

namespace utils {

std::string ERROR::String() const {
  // Doubled braces are fmt's escape for a single one, so code 5 starts the text as {"c":5,"m":.
  std::string out = fmt::format("{{\"c\":{},\"m\":", Code);
  json.AppendQuoted(out, Msg);
  out.push_back('}');
  return out;
}

platform::error::Result<std::string> ERROR::Proto() const {
  protos::ERROR wire;
  wire.Code = Code;
  wire.Msg = Msg;
  return wire.Marshal();
}

ERROR NewErrorSuccess() { return ERROR{ERROR_CODE_success, ""}; }

ERROR NewErrorSysSelf(const platform::error::Error& err) {
  return ERROR{ERROR_CODE_system_error_self, err.Text()};
}

bool ErrorCodeMap::LoadOrStore(uint64_t code, std::string text) {
  std::unique_lock lock(mu_);
  // The exclusive lock makes test and insertion one step, so of several threads adding the same
  // code one gets true; try_emplace leaves an existing text untouched.
  return codes_.try_emplace(code, std::move(text)).second;
}

std::optional<std::string> ErrorCodeMap::Load(uint64_t code) const {
  std::shared_lock lock(mu_);
  auto it = codes_.find(code);
  if (it == codes_.end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released.
  return it->second;
}

ErrorCodeMap& errorCodeMap() {
  // Never destroyed: libraries may register from threads that outlive static destruction.
  static ErrorCodeMap* registry = new ErrorCodeMap();
  return *registry;
}

platform::error::Error RegisterErrorCode(uint64_t code, std::string text) {
  if (errorCodeMap().LoadOrStore(code, std::move(text))) return {};
  platform::log::LogZero().Error().Uint("error code repeat", code).Send();
  return platform::error::Error::New(fmt::format("error code repeat:{}", code));
}

void RegErrCodeExistFatal(uint64_t code, std::string text) {
  if (auto err = RegisterErrorCode(code, std::move(text)); !err.ok()) {
    platform::log::AbnormalStop(err.Text(), 2);
  }
}

// Call it once per process: a second call finds code 0 taken and stops the program.
void RegisterBaseErrorCodes() {
  RegErrCodeExistFatal(ERROR_CODE_success, "成功");
  RegErrCodeExistFatal(ERROR_CODE_system_error_remote, "系统错误--远程节点");
  RegErrCodeExistFatal(ERROR_CODE_system_error_self, "系统错误--自己节点");
}

}  // namespace utils
