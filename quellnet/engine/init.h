#pragma once

#include "platform/error/error.h"

namespace quellnet::engine {

// The engine's start-up: the leveled logger with one console output at debug level (GlobalInit
// with "console", no path, "debug" and 1), then the queue logger NLog, whose writing task waits
// for the life of the process. Later start-ups that ask for the console again are refused, each
// with its error line. Runs once; later calls give the first call's result.
platform::error::Error Init();

}  // namespace quellnet::engine
