#pragma once

#include <mutex>

#include "utils/chan.h"

namespace utils {

// A once-guard and a one-slot stop channel of the package's start-up; nothing in this program
// uses either.
extern std::once_flag initRandomName;
extern Chan<bool> stopservice;

// The package's start-up, in this order: the error registry with codes 0 to 2 and the fixed
// multihash rows; the console logger; the BLAKE2 multihash rows; then the timed-task scheduler
// task, which runs for the life of the process. Called once, first thing in main, before any
// other library's start-up; a second call stops the process (the codes are taken).
void Init();

}  // namespace utils
