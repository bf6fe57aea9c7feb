#pragma once

#include <string>

namespace platform::testenv {

// The value of a test setting: the environment variable of that name if set, else the line
// "NAME=value" of the env file that scripts/services writes. A missing setting aborts the test
// binary: a test that needs a server fails when the server is not there, it never skips.
std::string Get(const std::string& name);

// A fresh, empty directory for one test under the system's temporary directory.
std::string TempDir(const std::string& prefix);

}  // namespace platform::testenv
