#include "platform/stacktrace/stacktrace.h"

#include <boost/stacktrace.hpp>

namespace platform::stacktrace {

// Not inlined, so that the frame it skips for itself is always there.
[[gnu::noinline]] std::vector<std::optional<Frame>> CallerFrames(size_t skip, size_t depth) {
  const boost::stacktrace::stacktrace trace(skip + 1, depth);
  std::vector<std::optional<Frame>> out;
  out.reserve(trace.size());
  for (const boost::stacktrace::frame& f : trace) {
    std::string func = f.name();
    if (func.empty()) {
      out.emplace_back();
      continue;
    }
    out.push_back(Frame{std::move(func), f.source_file(), static_cast<int>(f.source_line())});
  }
  return out;
}

}  // namespace platform::stacktrace
