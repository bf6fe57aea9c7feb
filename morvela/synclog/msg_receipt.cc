#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "morvela/synclog/address_text.h"
#include "morvela/synclog/handler.h"
#include "morvela/synclog/user_imports.h"
#include "record/runtime/record.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace morvela::synclog {
namespace {

using platform::error::Error;
using wuzoim::protos::P2PFriendInfo;

// The friend command of an upload item.
constexpr int32_t kFriendCmd = 1;
// c_state of a removed friend.
constexpr int32_t kRemovedState = -1;

// The entry naming the contact: normally `to`, but `from` when the uploader is the `to` side.
const P2PFriendInfo& Contact(const wuzoim::protos::P2PSyncFriendInfo& info,
                             const std::string& user) {
  const P2PFriendInfo& to = info.GetTo();
  const P2PFriendInfo& from = info.GetFrom();
  if (from.GetCNdAdd() != user && to.GetCNdAdd() == user) return from;
  return to;
}

// Applies one decoded friend item. An error stops the upload, to be replayed from its start.
Error ApplyFriend(const UserImportModels& models, const std::string& user, int64_t opType,
                  const wuzoim::protos::P2PSyncFriendInfo& info, int64_t timestamp) {
  const P2PFriendInfo& chosen = Contact(info, user);
  const std::string& contact = chosen.GetCNdAdd();
  if (opType <= 0 || chosen.GetCState() == kRemovedState) {
    Error err = models.contacts->RemoveContact(user, contact, [&](const std::string& key) {
      auto cleared = models.singleMsg->ClearMsgByKey(key);
      return cleared ? Error() : cleared.error();
    });
    // Removing a contact the table never held leaves the table as the upload wants it. Only the
    // pair's own absence counts: a failed lookup or a missing counter row is still a failure.
    if (err && platform::error::Is(err, model::ErrNotFound) &&
        err.Text().starts_with("contact not found")) {
      spdlog::info("UpdateContacts RemoveContact: nothing to remove: {}", err.Text());
      return {};
    }
    return err;
  }

  auto found = models.contacts->FindOneByUserAddrContactAddr(user, contact);
  if (!found && platform::error::Is(found.error(), model::ErrNotFound)) {
    model::Contacts row;
    row.UserAddr = user;
    row.ContactAddr = contact;
    row.Remark = chosen.GetCPs();
    row.RoleType = chosen.GetCIsGroup() > 0 ? 1 : 0;
    row.EdPuk = chosen.GetCPubKey();
    row.CurPuk = chosen.GetCPubCurve();
    row.CTime = row.UTime = timestamp;
    if (Error err = models.contacts->AddContact(row)) {
      spdlog::error("UpdateContacts AddContact err: {}", err.Text());
    }
    return {};
  }
  // The remark and top flag are the `to` side's, whichever entry names the contact.
  const P2PFriendInfo& to = info.GetTo();
  Error err = models.contacts->UpdateContact(user, contact,
                                             {{"remark", to.GetCPs()},
                                              {"is_top", int64_t{to.GetCIsTop()}},
                                              {"state", int64_t{0}},
                                              {"u_time", timestamp}});
  if (err) spdlog::error("UpdateContacts UpdateContact err: {}", err.Text());
  return {};
}

}  // namespace

Error ApplyMsgReceipt(const UserImportModels& models, std::span<const uint8_t> data,
                      int64_t timestamp) {
  wuzoim::protos::UserMessageRecv recv;
  if (Error err = record::runtime::Unmarshal(data, recv)) return err;
  if (!recv.ToBeUploadDataList) return {};
  std::lock_guard lock(UserLock());
  const auto& upload = *recv.ToBeUploadDataList;
  auto user = AddressText(upload.GetAddr());
  if (!user) return user.error();

  std::vector<const wuzoim::protos::ToBeUploadData*> items;
  for (const auto& item : upload.GetList()) items.push_back(&item);
  std::stable_sort(items.begin(), items.end(),
                   [](auto* a, auto* b) { return a->GetTagVersion() < b->GetTagVersion(); });

  for (const auto* item : items) {
    if (item->GetCmd() != kFriendCmd) {
      spdlog::error("UpdateContacts err");
      continue;
    }
    wuzoim::protos::NewUserMessageBase friendMsg;
    if (record::runtime::Unmarshal(item->GetBody(), friendMsg)) {
      spdlog::error("UpdateContacts friend.Unmarshal");
      continue;
    }
    wuzoim::protos::NewAddressData ad;
    if (record::runtime::Unmarshal(friendMsg.GetBody(), ad)) {
      spdlog::error("UpdateContacts ad.Unmarshal");
      continue;
    }
    wuzoim::protos::P2PSyncFriendInfo info;
    if (record::runtime::Unmarshal(ad.GetContent(), info) || !info.To || !info.From) {
      spdlog::error("UpdateContacts info.Unmarshal");
      continue;
    }
    if (Error err = ApplyFriend(models, *user, ad.GetOpType(), info, timestamp)) return err;
  }
  return {};
}

}  // namespace morvela::synclog
