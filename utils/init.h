#pragma once

namespace utils {

// The package's start-up: the error registry with codes 0 to 2, then the console logger. Called
// once, first thing in main, before any other library's start-up.
void Init();

}  // namespace utils
