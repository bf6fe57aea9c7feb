#pragma once

namespace utils {

// The package's start-up, in this order: the error registry with codes 0 to 2 and the fixed
// multihash rows; the console logger; the BLAKE2 multihash rows; then the timed-task scheduler
// task, which runs for the life of the process. Called once, first thing in main, before any
// other library's start-up; a second call stops the process (the codes are taken).
void Init();

}  // namespace utils
