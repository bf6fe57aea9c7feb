#include "morvela/synclog/group_contacts.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "morvela/synclog/models.h"

namespace morvela::synclog {
namespace {

constexpr int64_t kPageSize = 100;
constexpr int kMaxAttempts = 10;

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void SyncGroupContacts(model::GroupUsersModel& members, model::ContactsModel& contacts) {
  const int64_t start = NowMillis();
  int64_t minId = 0;
  for (;;) {
    auto page = members.FindMembersById(minId, kPageSize);
    if (!page) {
      spdlog::error("SyncGroupContacts FindMembersById err: {}", page.error().Text());
      return;
    }
    if (page->empty()) return;
    for (const auto& m : *page) {
      minId = m.Id;
      for (int attempt = 1;; ++attempt) {
        auto found = contacts.FindOneByUserAddrContactAddr(m.UserAddr, m.GroupAddr);
        if (found) break;
        if (found.error() != model::ErrNotFound) {
          spdlog::error("SyncGroupContacts FindOneByUserAddrContactAddr err: {}",
                        found.error().Text());
          break;
        }
        model::Contacts c;
        c.UserAddr = m.UserAddr;
        c.ContactAddr = m.GroupAddr;
        c.Remark = m.Nickname;
        c.RoleType = 1;
        c.Disturb = m.Disturb;
        c.CTime = c.UTime = start;
        platform::error::Error err = contacts.AddContact(c);
        if (!err) {
          spdlog::error("addr group contact userAddr: {}-{}, id: {}", m.UserAddr, m.GroupAddr,
                        m.Id);
          break;
        }
        if (attempt == kMaxAttempts) {
          spdlog::error("addr group contact give up userAddr: {}-{}, id: {}, err: {}", m.UserAddr,
                        m.GroupAddr, m.Id, err.Text());
          break;
        }
      }
    }
  }
}

void SyncGroupContacts() {
  SyncGroupContacts(*ModelSvc.NewGroupUsersModel, *ModelSvc.NewContactsModel);
}

}  // namespace morvela::synclog
