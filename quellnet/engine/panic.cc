#include "quellnet/engine/panic.h"

#include <cstdio>
#include <exception>
#include <source_location>

#include "quellnet/engine/log.h"
#include "utils/panic_report.h"

namespace quellnet::engine {

namespace {

std::string CurrentText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void Report(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

// Not inlined: its own frame is frame 0 of the report.
[[gnu::noinline]] void PrintPanicStack() {
  if (!std::current_exception()) return;
  Report(CurrentText());
  LeveledLogger* l = Log();
  if (l == nullptr) return;
  // The logger lives with the process; the lines follow from the report's own task.
  utils::ReportPanicFrames([l, at = std::source_location::current()](const std::string& frame) {
    l->Write(LevelError, frame, at);
  });
}

void CatchPanic() {
  if (!std::current_exception()) return;
  std::string text = CurrentText();
  Report(text);
  if (LeveledLogger* l = Log()) l->Error("%s", text);
}

void AddRuntime(const std::string&, int, const std::string&) {}
void DelRuntime(const std::string&, int, const std::string&) {}

}  // namespace quellnet::engine
