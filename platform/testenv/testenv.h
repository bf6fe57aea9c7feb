#pragma once

#include <string>

namespace platform::testenv {

// The value of a test setting: the environment variable of that name if set, else the line
// "NAME=value" of the env file that scripts/services writes. A missing setting aborts the test
// binary: a test that needs a server fails when the server is not there, it never skips.
std::string Get(const std::string& name);

// A path under the source tree or the build tree of the tests that run, from the test settings
// MORVELA_SOURCE_DIR and MORVELA_BINARY_DIR that ctest gives every test. Tests find their files
// this way instead of through paths compiled in, so that their objects are the same in every
// clone and the compiler cache serves a clone anywhere on the machine.
std::string SourcePath(const std::string& rel);
std::string BinaryPath(const std::string& rel);

// A fresh, empty directory for one test under the system's temporary directory.
std::string TempDir(const std::string& prefix);

}  // namespace platform::testenv
