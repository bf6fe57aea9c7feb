#pragma once

// The chain code's log lines: through the overlay's logger, and nothing before it is set up.

#include "quellnet/engine/log.h"

namespace wuzo_chain::mining {

template <class... A>
void LogError(quellnet::engine::LogFormat f, const A&... a) {
  if (auto* l = quellnet::engine::Log()) l->Error(f, a...);
}
template <class... A>
void LogWarn(quellnet::engine::LogFormat f, const A&... a) {
  if (auto* l = quellnet::engine::Log()) l->Warn(f, a...);
}
template <class... A>
void LogInfo(quellnet::engine::LogFormat f, const A&... a) {
  if (auto* l = quellnet::engine::Log()) l->Info(f, a...);
}

}  // namespace wuzo_chain::mining
