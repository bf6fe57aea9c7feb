#pragma once

// The frames of the calling stack with the function, source file and line of each, read from
// the program's debug information. Taking the frames is quick; reading what they are is slow
// the first time a thread does it (the debug information is read then), so the two are apart.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::stacktrace {

// The return addresses of a stack, innermost first.
struct Trace {
  std::vector<const void*> pcs;
};

struct Frame {
  std::string func;  // demangled
  std::string file;  // as the compiler was given it; empty without debug information
  int line = 0;
};

// Up to depth frames of the caller's stack after the skip innermost ones; frame 0 is the caller
// of Capture when skip is 0.
Trace Capture(size_t skip, size_t depth);

// Each frame of the trace; nullopt for one whose function is not known.
std::vector<std::optional<Frame>> Resolve(const Trace& trace);

}  // namespace platform::stacktrace
