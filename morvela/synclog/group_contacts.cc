/*
 * Walks the group member table page by page and gives each member a contact for the group where
 * none exists. The id of the last row read is the cursor for the next page, and an empty page ends
 * the walk. Each member read ends as exactly one of added, present or failed, so those three
 * counts add up to members.
 */
#include "morvela/synclog/group_contacts.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "fmt/format.h"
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

// A run over 250 members might read "group: members read 250, contacts added 248, already present
// 1, failed 1".
std::string GroupSummary::Line() const {
  std::string line =
      fmt::format("group: members read {}, contacts added {}, already present {}, failed {}",
                  members, added, present, failed);
  if (!stoppedBy.empty()) line += "; stopped: " + stoppedBy;
  return line;
}

GroupSummary SyncGroupContacts(model::GroupUsersModel& members, model::ContactsModel& contacts) {
  // Taken once, so all contacts added in one run carry the same creation and update time.
  const int64_t start = NowMillis();
  GroupSummary sum;
  int64_t minId = 0;
  for (;;) {
    auto page = members.FindMembersById(minId, kPageSize);
    if (!page) {
      spdlog::error("SyncGroupContacts FindMembersById err: {}", page.error().Text());
      sum.stoppedBy = page.error().Text();
      return sum;
    }
    if (page->empty()) return sum;
    for (const auto& m : *page) {
      // Moved on before the contact is handled, so a member that fails is not read again in this
      // run.
      minId = m.Id;
      ++sum.members;
      for (int attempt = 1;; ++attempt) {
        auto found = contacts.FindOneByUserAddrContactAddr(m.UserAddr, m.GroupAddr);
        if (found) {
          ++sum.present;
          break;
        }
        // Only ErrNotFound leads to an add; another lookup error fails the member at once, without
        // a retry.
        if (found.error() != model::ErrNotFound) {
          spdlog::error("SyncGroupContacts FindOneByUserAddrContactAddr err: {}",
                        found.error().Text());
          ++sum.failed;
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
          ++sum.added;
          break;
        }
        // A failed add goes back to the lookup, so a contact that has appeared meanwhile counts as
        // present. The tenth failure gives up on this member, and the walk continues.
        if (attempt == kMaxAttempts) {
          spdlog::error("addr group contact give up userAddr: {}-{}, id: {}, err: {}", m.UserAddr,
                        m.GroupAddr, m.Id, err.Text());
          ++sum.failed;
          break;
        }
      }
    }
  }
}

GroupSummary SyncGroupContacts() {
  return SyncGroupContacts(*ModelSvc.NewGroupUsersModel, *ModelSvc.NewContactsModel);
}

}  // namespace morvela::synclog
