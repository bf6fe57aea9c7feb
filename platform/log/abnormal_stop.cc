#include "platform/log/abnormal_stop.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

namespace platform::log {

namespace {

// "binary(mangled+0x1f) [0x...]" with the symbol demangled when it can be.
std::string Demangled(const char* frame) {
  std::string s(frame);
  auto open = s.find('(');
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || name == nullptr) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

void FlushLog() {
  if (auto logger = spdlog::default_logger()) logger->flush();
}

constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

void OnFatalSignal(int sig) {
  // Flushing takes the logger's locks, which the faulting thread may hold: the alarm ends the
  // process should the flush never return.
  std::signal(SIGALRM, SIG_DFL);
  alarm(2);
  FlushLog();
  std::fflush(stdout);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void FlushOnAbnormalEnd() {
  std::set_terminate([] {
    if (auto logger = spdlog::default_logger()) {
      logger->critical("terminate called\n\n{}", CallStack());
      logger->flush();
    }
    std::abort();
  });
  for (int sig : kFatalSignals) {
    // A handler someone else installed (a sanitizer's) is left in place.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    std::signal(sig, OnFatalSignal);
  }
}

std::string CallStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; i++) {
    out += symbols ? Demangled(symbols.get()[i]) : "?";
    out += '\n';
  }
  return out;
}

void AbnormalStop(std::string_view text, int status) {
  std::string report(text);
  report += "\n\n";
  report += CallStack();
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  if (auto logger = spdlog::default_logger()) {
    logger->critical("{}", report);
    logger->flush();
  }
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace platform::log
