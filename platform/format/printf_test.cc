/*
 * Tests Sprintf and PrintfFormat by comparing whole formatted strings: which argument types each
 * conversion accepts, what a run-time failure returns, and which source line a format records.
 */
#include "platform/format/printf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::format {
namespace printf_test {

TEST(Printf, EachConversionFormatsWhatItTakes) {
  const std::string text = "abc";
  const char* none = nullptr;
  EXPECT_EQ(Sprintf("%s|%s|%s|%s", text, std::string_view("sv"), "lit", true), "abc|sv|lit|true");
  // A null C string prints as a marker and is never read.
  EXPECT_EQ(Sprintf("%s", none), "(null)");
  // The int8_t prints as the number 7, not as a character; 8 in octal is 10.
  EXPECT_EQ(Sprintf("%d %i %u %x %X %o %c", -5, int8_t(7), uint64_t(9), 255u, 255, 8, 'a'),
            "-5 7 9 ff FF 10 a");
  EXPECT_EQ(Sprintf("%5.2f|%e|%g", 1.5, 2.0, 0.25f), " 1.50|2.000000e+00|0.25");
  // Each star takes its own argument first: 3 is the width for 4, and 2 cuts "abc" to "ab".
  EXPECT_EQ(Sprintf("%-4d|%04d|%+d|%#x|%*d|%.*s", 1, 2, 3, 255, 3, 4, 2, text),
            "1   |0002|+3|0xff|  4|ab");
  EXPECT_EQ(Sprintf("%ld %lld %zu %hd", 1L, 2LL, size_t(3), short(4)), "1 2 3 4");
  EXPECT_EQ(Sprintf("100%% done"), "100% done");
}

TEST(Printf, ATextThatStillFailsToFormatComesBackRawWithItsArguments) {
  // A width argument beyond an int passes the check and fails only at run time.
  EXPECT_EQ(Sprintf("%*d of %s", int64_t(1) << 40, 7, "x"),
            "%*d of %s [unformatted: 1099511627776 7 x]");
}

TEST(Printf, TheFormatKeepsWhereItWasWritten) {
  PrintfFormat<int> f("%d");
  // The format must stay on the line directly above, since the expected line is counted back from
  // here.
  EXPECT_EQ(f.loc.line(), __LINE__ - 1);
  EXPECT_EQ(f.text, "%d");
}

}  // namespace printf_test
}  // namespace platform::format
