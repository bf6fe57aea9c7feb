#pragma once

#include <cstdint>
#include <string>

#include "morvela/model/models.h"

namespace morvela::synclog {

// What "group" mode did.
struct GroupSummary {
  uint64_t members = 0;   // member rows read
  uint64_t added = 0;     // contacts added
  uint64_t present = 0;   // memberships that had their contact already
  uint64_t failed = 0;    // memberships whose contact could not be looked up or added
  std::string stoppedBy;  // the error that ended the walk early (a page that cannot be read)

  bool Incomplete() const { return failed != 0 || !stoppedBy.empty(); }
  std::string Line() const;
};

// "group" mode: walks every in-group member row, in id order and in pages of 100, and adds the
// contact (member -> group) for each membership that has none. Returns when the member table is
// exhausted or a page cannot be read.
GroupSummary SyncGroupContacts(model::GroupUsersModel& members, model::ContactsModel& contacts);
// The same over the models of ModelSvc.
GroupSummary SyncGroupContacts();

}  // namespace morvela::synclog
