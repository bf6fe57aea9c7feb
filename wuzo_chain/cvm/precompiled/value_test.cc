#include "wuzo_chain/cvm/precompiled/value.h"

#include <gtest/gtest.h>

#include <string>

namespace wuzo_chain::cvm::precompiled {
namespace {

TEST(StringToValueTest, Cases) {
  struct Case {
    const char* text;
    uint8_t decimals;
    std::string want;
  } cases[] = {
      {"1.5", 8, "150000000"},
      {"1e-9", 8, "0"},
      {"2e3", 0, "2000"},
      {"abc", 0, "0"},
      {"-1.99", 0, "-1"},
      {"0.000000015", 8, "1"},
      {"+.5E1", 0, "5"},
      {"123456789012345678901234567890", 18, "123456789012345678901234567890000000000000000000"},
      {"1e9999", 0, "1" + std::string(9999, '0')},
      // An exponent of five digits and more does not parse.
      {"1e99999", 0, "0"},
      // Leading zeros of an exponent do not count toward its digits.
      {"1e00001", 0, "10"},
      {"1e00005", 0, "100000"},
      {"1e0000", 0, "1"},
      {"1e-00002", 2, "1"},
      {"1e000099999", 0, "0"},
      {"1..2", 0, "0"},
      {"1e", 0, "0"},
      {"", 8, "0"},
      {"12x", 0, "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringToValue(c.text, c.decimals).Text(10), c.want) << c.text;
  }
}

}  // namespace
}  // namespace wuzo_chain::cvm::precompiled
