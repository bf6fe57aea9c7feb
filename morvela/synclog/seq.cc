/*
 * Only logs that this mode has no work yet; its arguments are ignored.
 */
#include <spdlog/spdlog.h>

#include "morvela/synclog/modes.h"

namespace morvela::synclog {

void Init(const std::string& /*dir*/, std::shared_ptr<platform::redis::Client> /*cli*/,
          int64_t /*node*/) {
  spdlog::info("mode seq: no work yet");
}

}  // namespace morvela::synclog
