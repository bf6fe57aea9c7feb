#include "quellnet/engine/panic.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>

#include "platform/log/abnormal_stop.h"
#include "quellnet/engine/log.h"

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

// "binary(function+0x1f) [0x...]": the function and the binary that holds it.
void SplitFrame(std::string_view frame, std::string& func, std::string& file) {
  const size_t open = frame.find('(');
  const size_t plus = frame.rfind('+');
  file.assign(frame.data(), std::min(open, frame.size()));
  if (open != std::string_view::npos && plus != std::string_view::npos && plus > open) {
    func.assign(frame.data() + open + 1, plus - open - 1);
  } else {
    func = "?";
  }
}

}  // namespace

void PrintPanicStack() {
  if (!std::current_exception()) return;
  Report(CurrentText());
  LeveledLogger* l = Log();
  if (l == nullptr) return;
  std::istringstream frames(platform::log::CallStack());
  std::string frame;
  for (int i = 0; i < 10 && std::getline(frames, frame); i++) {
    std::string func, file;
    SplitFrame(frame, func, file);
    l->Error("%d frame :[func:%s,file:%s,line:%d]\n", i, func, file, 0);
  }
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
