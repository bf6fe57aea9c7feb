#pragma once

// The chain code's log lines: through the overlay's logger, and nothing before it is set up.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "quellnet/engine/log.h"

namespace wuzo_chain::mining {

// A duration as a short text with its unit, for a %s of a log text: 350ms, 1.5s.
inline std::string DurationText(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  auto trim = [](double v, const char* unit) {
    std::string s = fmt::format("{:.3f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (ns < 1000) return std::to_string(ns) + "ns";
  if (ns < 1000000) return trim(ns / 1e3, "µs");
  if (ns < 1000000000) return trim(ns / 1e6, "ms");
  return trim(ns / 1e9, "s");
}

template <class... A>
void LogError(quellnet::engine::LogFormat<A...> f, const A&... a) {
  if (auto* l = quellnet::engine::Log()) l->Error(f, a...);
}
template <class... A>
void LogWarn(quellnet::engine::LogFormat<A...> f, const A&... a) {
  if (auto* l = quellnet::engine::Log()) l->Warn(f, a...);
}
template <class... A>
void LogInfo(quellnet::engine::LogFormat<A...> f, const A&... a) {
  if (auto* l = quellnet::engine::Log()) l->Info(f, a...);
}

}  // namespace wuzo_chain::mining
