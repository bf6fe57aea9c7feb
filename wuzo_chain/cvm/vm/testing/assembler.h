#pragma once

// A small assembler for test contracts, so that they read as code.
//
//   ; a comment to the end of the line
//   loop:          a JUMPDEST, and the label "loop" at its position
//   #runtime       the label "runtime" at the next position, no byte
//   PUSH 1000      the shortest PUSHn of a number (decimal or 0x hex)
//   PUSH4 7        a PUSH of the given width
//   PUSH @loop     PUSH2 of a label's position
//   ADD            any mnemonic
//   DATA 0xfe01    raw bytes

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace wuzo_chain::cvm::vm::testing {

platform::error::Result<std::vector<uint8_t>> Assemble(std::string_view text);

// Assemble for texts known to be right: bad text stops the test program with its error.
std::vector<uint8_t> Asm(std::string_view text);

}  // namespace wuzo_chain::cvm::vm::testing
