/*
 * Sets up logging under call_once, so concurrent callers wait for it; NLog is called even when
 * GlobalInit gives an error.
 */
#include "quellnet/engine/init.h"

#include <mutex>

#include "quellnet/engine/log.h"
#include "quellnet/engine/log_queue.h"

namespace quellnet::engine {

platform::error::Error Init() {
  static std::once_flag once;
  static platform::error::Error result;
  std::call_once(once, [] {
    result = GlobalInit("console", "", "debug", 1);
    NLog();
  });
  return result;
}

}  // namespace quellnet::engine
