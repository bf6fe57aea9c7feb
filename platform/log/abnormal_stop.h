#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// The calling stack of the caller, one frame per line, innermost first.
std::string CallStack();

// Ends the process after a failure it cannot go on from: writes the text, a blank line and the
// calling stack to standard error and to the default logger at critical level, flushes the log
// and exits with status without running static destructors (background threads may still hold
// what those would tear down).
[[noreturn]] void AbnormalStop(std::string_view text, int status);

// Makes the other ways a process can end abnormally (std::terminate, abort, a fatal signal such
// as SIGSEGV) flush the default logger first, so that the lines before the fault reach the file;
// the process then ends as it would have. Call once at start-up.
void FlushOnAbnormalEnd();

}  // namespace platform::log
