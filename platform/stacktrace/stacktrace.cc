/*
 * Records a call stack as bare addresses with Boost.Stacktrace and later turns each address into a
 * function, file and line.
 */
#include "platform/stacktrace/stacktrace.h"

#include <boost/stacktrace.hpp>

namespace platform::stacktrace {

// Not inlined, so that the frame it skips for itself is always there.
[[gnu::noinline]] Trace Capture(size_t skip, size_t depth) {
  // With skip 0 this leaves out one frame, Capture itself, so the caller comes first.
  const boost::stacktrace::stacktrace st(skip + 1, depth);
  Trace t;
  t.pcs.reserve(st.size());
  for (const boost::stacktrace::frame& f : st) t.pcs.push_back(f.address());
  return t;
}

std::vector<std::optional<Frame>> Resolve(const Trace& trace) {
  std::vector<std::optional<Frame>> out;
  out.reserve(trace.pcs.size());
  for (const void* pc : trace.pcs) {
    const boost::stacktrace::frame f(pc);
    std::string func = f.name();
    if (func.empty()) {
      // The empty entry keeps the positions aligned: out[i] belongs to pcs[i].
      out.emplace_back();
      continue;
    }
    out.push_back(Frame{std::move(func), f.source_file(), static_cast<int>(f.source_line())});
  }
  return out;
}

}  // namespace platform::stacktrace
