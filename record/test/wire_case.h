#pragma once

// Table-driven byte checks for any record package: decode an input into a fresh record of a
// registered type, then compare the error text, or the bytes that the decoded record encodes to.
// The caller registers its own package before running cases.

#include <string>
#include <string_view>

// The ten-byte varint of -1, which every negative number of 32 or 64 bits takes.
#define NEG1 "FF FF FF FF FF FF FF FF FF 01"

namespace record::test {

struct WireCase {
  const char* type;      // registry name, such as "protos.Log"
  const char* in;        // hexadecimal bytes, blanks allowed
  const char* err = "";  // the expected error text; "" when decoding succeeds
  const char* out = "";  // what the decoded record encodes to; "=" for the input itself
};

std::string Unhex(std::string_view hex);
std::string Hex(std::string_view bytes);

// Runs one case, reporting failures through GoogleTest with the case in the message.
void RunWireCase(const WireCase& c);

}  // namespace record::test
