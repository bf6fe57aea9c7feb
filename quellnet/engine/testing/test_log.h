#pragma once

// The engine's logger in tests (test_log.cc).

#include <string>

namespace quellnet::engine::testing {

// Turns the engine's logger on at level (LevelInfo, say) or above for the rest of the binary's
// run: as the test setting MORVELA_TEST_LOG left it when that is as high, else into a file of a
// temporary folder, or at level when another test lowered it. For tests that must format their
// texts at the level a host logs at, whatever the test setting.
void LogAtLeast(int level);

// The file the test setting turned the logger on with; empty when the setting is off.
std::string TestLogFile();

}  // namespace quellnet::engine::testing
