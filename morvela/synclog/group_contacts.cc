#include <spdlog/spdlog.h>

#include "morvela/synclog/modes.h"

namespace morvela::synclog {

void SyncGroupContacts() { spdlog::info("mode group: no work yet"); }

}  // namespace morvela::synclog
