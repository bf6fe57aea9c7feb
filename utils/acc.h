#pragma once

#include <cstdint>

namespace utils {

// The next number of the process-wide sequence: 1, 2, 3, ... each returned once.
uint64_t GetAccNumber();

}  // namespace utils
