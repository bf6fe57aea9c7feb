/*
 * Turns hexadecimal text into bytes and back, and runs single decode-and-encode cases on
 * registered record types. RunWireCase creates the record by name, decodes the input, and then
 * checks either the error text or the re-encoded bytes and Size.
 */
#include "record/test/wire_case.h"

#include <gtest/gtest.h>

#include "record/runtime/registry.h"

namespace record::test {

std::string Unhex(std::string_view hex) {
  std::string out;
  int pending = -1;
  for (char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      v = ch - 'A' + 10;
    } else {
      // Other characters are skipped, even between the two digits of a byte.
      continue;
    }
    if (pending < 0) {
      pending = v;
    } else {
      out += static_cast<char>(pending * 16 + v);
      pending = -1;
    }
  }
  return out;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 7F give a table index from 0 to 15.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void RunWireCase(const WireCase& c) {
  SCOPED_TRACE(std::string(c.type) + " <- " + c.in);
  auto rec = runtime::NewRecord(c.type);
  ASSERT_NE(rec, nullptr) << "not registered";
  const std::string in = Unhex(c.in);
  const auto err = rec->HookUnmarshal(runtime::AsBytes(in));
  if (*c.err != '\0') {
    EXPECT_EQ(err.Text(), c.err);
    return;
  }
  ASSERT_TRUE(err.ok()) << err.Text();
  // The string_view makes this compare text, not pointers.
  const std::string want = std::string_view(c.out) == "=" ? in : Unhex(c.out);
  auto out = rec->Marshal();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Hex(*out), Hex(want));
  EXPECT_EQ(rec->Size(), static_cast<int64_t>(want.size()));
}

}  // namespace record::test
