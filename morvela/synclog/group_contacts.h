#pragma once

#include "morvela/model/models.h"

namespace morvela::synclog {

// "group" mode: walks every in-group member row, in id order and in pages of 100, and adds the
// contact (member -> group) for each membership that has none. Returns when the member table is
// exhausted or a page cannot be read.
void SyncGroupContacts(model::GroupUsersModel& members, model::ContactsModel& contacts);
// The same over the models of ModelSvc.
void SyncGroupContacts();

}  // namespace morvela::synclog
