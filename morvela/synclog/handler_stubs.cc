// Handlers whose imports are not built yet. Each one fails every entry with "not built", so
// the replay logs the entry instead of passing over it as if it had been imported. A handler's
// own file replaces its stub here.

#include "morvela/synclog/handlers.h"

namespace morvela::synclog {

using platform::error::Error;

namespace {
Error NotBuilt(const char* name) { return Error::New(std::string(name) + ": not built"); }
}  // namespace

Error CreateGroupTransactionV3(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("CreateGroupTransactionV3");
}
Error UpdateGroupV3(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("UpdateGroupV3");
}
Error GroupMemberChangeV3(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("GroupMemberChangeV3");
}
Error DissolveGroupV3(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("DissolveGroupV3");
}
Error SendGroupMsgV3(int64_t, std::span<const uint8_t>, int64_t) {
  return NotBuilt("SendGroupMsgV3");
}

}  // namespace morvela::synclog
