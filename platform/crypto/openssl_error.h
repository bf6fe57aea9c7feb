#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

// "context: " and the reason of libcrypto's most recent error on this thread, whose queue is then
// emptied so a later failure does not report a stale reason.
std::string OpenSslError(std::string_view context);

}  // namespace platform::crypto
