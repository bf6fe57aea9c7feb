#pragma once

namespace utils {

// The package's start-up: the error registry with codes 0 to 2, the console logger, then the
// timed-task scheduler task, which runs for the life of the process. Called once, first thing in
// main, before any other library's start-up.
void Init();

}  // namespace utils
