#pragma once

#include "platform/clock/chan.h"

namespace utils {

// A bounded, closable queue between tasks, whose receivers may also wait on a clock.
using platform::clock::Chan;

}  // namespace utils
