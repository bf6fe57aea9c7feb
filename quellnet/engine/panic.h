#pragma once

// What ends a task when an exception reaches its boundary: the task ends, the process goes on.

#include <string>

namespace quellnet::engine {

// Call inside a catch (...) block: writes the exception's text to standard output as one line,
// then the first ten frames of the calling stack at error level.
void PrintPanicStack();
// As PrintPanicStack up to the standard-output line; then the text at error level, no frames.
void CatchPanic();

// Hooks the chain calls; they do nothing.
void AddRuntime(const std::string& file, int line, const std::string& taskID);
void DelRuntime(const std::string& file, int line, const std::string& taskID);

// Runs fn, ending it with PrintPanicStack when it throws.
template <class F>
void Guarded(F&& fn) {
  try {
    fn();
  } catch (...) {
    PrintPanicStack();
  }
}

}  // namespace quellnet::engine
