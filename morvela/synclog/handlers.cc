/*
 * Binds the nine replayed message ids to their handler functions in the shared table; FindHandler
 * gives nullptr for an id left out here.
 */
#include "morvela/synclog/handlers.h"

#include "morvela/synclog/handler.h"

namespace morvela::synclog {

// A second call leaves the same nine entries, since Register assigns by id.
void RegisterHandlers() {
  Register(MSGID_imnew_upload_userinfo, UploadUserInfo);
  Register(MSGID_imnew_send_msg, SendMsgHandler);
  Register(MSGID_imnew_save_addr_dataNew, SaveAddrDataH1);
  Register(MSGID_imnew_set_msg_receipt_new, SetMsgReceiptNew);
  Register(MSGID_imnew_create_group_transaction3, CreateGroupTransactionV3);
  Register(MSGID_imnew_update_group_info3, UpdateGroupV3);
  Register(MSGID_imnew_change_group_member_v3, GroupMemberChangeV3);
  Register(MSGID_imnew_dissolve_group_v3, DissolveGroupV3);
  Register(MSGID_IMNEW_send_group_msg_v3, SendGroupMsgV3);
}

}  // namespace morvela::synclog
