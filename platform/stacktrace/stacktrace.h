#pragma once

// The frames of the calling stack with the function, source file and line of each, read from
// the program's debug information.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::stacktrace {

struct Frame {
  std::string func;  // demangled
  std::string file;  // as the compiler was given it; empty without debug information
  int line = 0;
};

// Up to depth frames of the caller's stack after the skip innermost ones; frame 0 is the caller
// of CallerFrames when skip is 0. A frame whose function is not known is nullopt.
std::vector<std::optional<Frame>> CallerFrames(size_t skip, size_t depth);

}  // namespace platform::stacktrace
