/*
 * Connects replay handlers to the Apply functions: each handler collects the stores from ModelSvc,
 * returns an error if one it needs is absent, and otherwise passes on the payload and append time.
 * The first argument is ignored.
 */
#include "morvela/synclog/user_imports.h"

#include "morvela/synclog/handlers.h"
#include "morvela/synclog/models.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;

// ModelSvc is filled once before any replay and only read afterwards.
UserImportModels Installed() {
  // The order must match the fields of UserImportModels.
  return {ModelSvc.NewUsersModel, ModelSvc.NewContactsModel, ModelSvc.NewSingleMsgModel};
}

Error NotSetUp(const char* name) {
  return Error::New(std::string(name) + ": user and contact stores are not set up");
}

}  // namespace

Error UploadUserInfo(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  UserImportModels m = Installed();
  if (!m.users) return NotSetUp("UploadUserInfo");
  return ApplyUserInfo(m, data, appendedAt);
}

Error SetMsgReceiptNew(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  UserImportModels m = Installed();
  // The message store is needed too, because removing a contact clears its conversation.
  if (!m.contacts || !m.singleMsg) return NotSetUp("SetMsgReceiptNew");
  return ApplyMsgReceipt(m, data, appendedAt);
}

Error SaveAddrDataH1(int64_t, std::span<const uint8_t> data, int64_t appendedAt) {
  UserImportModels m = Installed();
  if (!m.contacts) return NotSetUp("SaveAddrDataH1");
  return ApplyAddrData(m, data, appendedAt);
}

}  // namespace morvela::synclog
