#pragma once

#include <string>

#include "platform/error/error.h"

namespace platform::log {

// Compresses the file at path into path + ".gz" and removes the original. The archive is written
// under a temporary name and renamed into place, so a crash never leaves a truncated ".gz" and
// the original is only removed once its archive is complete.
error::Error GzipFile(const std::string& path);

}  // namespace platform::log
