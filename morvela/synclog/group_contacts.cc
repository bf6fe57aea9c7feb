#include "morvela/synclog/group_contacts.h"

#include <spdlog/spdlog.h>

namespace morvela::synclog {

void SyncGroupContacts() { spdlog::info("mode group: no work yet"); }

}  // namespace morvela::synclog
