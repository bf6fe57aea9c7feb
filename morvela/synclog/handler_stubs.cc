// Handlers whose imports are not built yet. Each one fails every entry with "not built", so
// the replay logs the entry instead of passing over it as if it had been imported. A handler's
// own file replaces its stub here.

#include "morvela/synclog/handlers.h"

namespace morvela::synclog {

using platform::error::Error;

namespace {
Error NotBuilt(const char* name) { return Error::New(std::string(name) + ": not built"); }
}  // namespace

Error UploadUserInfo(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("UploadUserInfo");
}
Error SaveAddrDataH1(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("SaveAddrDataH1");
}
Error SetMsgReceiptNew(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("SetMsgReceiptNew");
}

}  // namespace morvela::synclog
