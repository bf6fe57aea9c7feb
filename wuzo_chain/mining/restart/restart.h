#pragma once

// The node restarts itself: a new instance of its own program, then the end of this process.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "platform/log/console_logger.h"

namespace wuzo_chain::mining::restart {

// The environment name under which the new instance finds the caller's argument.
inline constexpr std::string_view kEnvRestartArgKey = "envRestartArgKey";

// env with "envRestartArgKey=<argument>": an entry of that name is replaced, so the child never
// sees two, otherwise the entry goes at the end.
std::vector<std::string> RestartEnv(const std::vector<std::string>& env, std::string_view argument);

// Starts the program again with the arguments (its path, "restart") in its own folder, with this
// process's environment and standard streams, then kills this process. Returns only on failure;
// should the kill not end the process, it checks after 5 s that webPort on the loopback
// interface can be listened on. A node passes its clock for those 5 s; null is real time.
platform::error::Error NotifyRestart(
    std::string_view argument, uint16_t webPort,
    const platform::log::ConsoleLogger& log = platform::log::LogZero(),
    platform::clock::Clock* clock = nullptr);

}  // namespace wuzo_chain::mining::restart
