#pragma once

#include <sys/types.h>

#include <string>

#include "platform/error/error.h"

namespace utils {

// True when the path is there; false with no error when it does not exist; false with the
// file system's error for any other failure.
platform::error::Result<bool> PathExists(const std::string& path);

// Creates the directory and every missing parent with the permission bits mode (less the
// process's umask). An existing directory is fine; an existing entry of another kind is not.
platform::error::Error Mkdir(const std::string& path, mode_t mode = 0777);

// Makes sure path is a directory, creating it (and its parents) with mode when missing.
platform::error::Error CheckCreateDir(const std::string& path, mode_t mode = 0777);

}  // namespace utils
