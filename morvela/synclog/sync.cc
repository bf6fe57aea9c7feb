/*
 * Only logs that this mode has no work; both arguments are ignored.
 */
#include <spdlog/spdlog.h>

#include "morvela/synclog/modes.h"

namespace morvela::synclog {

void Sync(std::shared_ptr<platform::redis::Client> /*cli*/, int64_t /*node*/) {
  spdlog::info("mode sync: no work yet");
}

}  // namespace morvela::synclog
