/*
 * Checks the word type's operations against results worked out by a Python script. The script
 * writes one case per line: an operation name, three operands and the expected value in hex. The
 * name selects a lambda from a table, which turns the operands into Int, applies the operation and
 * hands back a BigInt, so arithmetic, comparisons and shifts share one equality check. The first
 * mismatch ends the run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"

namespace wuzo_chain::cvm::common::cvmutils {
namespace word_cases_test {

// The sign comes off first and is applied after parsing: "-ff" is read as ff, 255, and returned as
// -255. A failed parse is recorded with its text but does not stop the caller.
BigInt ParseHex(const std::string& s) {
  BigInt v;
  const bool negative = !s.empty() && s[0] == '-';
  EXPECT_TRUE(BigInt::Parse(negative ? s.substr(1) : s, 16, &v)) << s;
  return negative ? v.Neg() : v;
}

Int W(const BigInt& v) { return Int::FromBigInt(v); }
BigInt Flag(bool b) { return BigInt(b ? 1 : 0); }

using Op = std::function<BigInt(const BigInt& a, const BigInt& b, const BigInt& c)>;

// Built once, on the first call. The keys must match the names the script writes. The shifts and
// ByteAt take their count or index straight from the BigInt, not through W.
const std::map<std::string, Op>& Ops() {
  static const std::map<std::string, Op> ops = {
      {"Add", [](auto& a, auto& b, auto&) { return W(a).Add(W(b)).ToBig(); }},
      {"Sub", [](auto& a, auto& b, auto&) { return W(a).Sub(W(b)).ToBig(); }},
      {"Mul", [](auto& a, auto& b, auto&) { return W(a).Mul(W(b)).ToBig(); }},
      {"Div", [](auto& a, auto& b, auto&) { return W(a).Div(W(b)).ToBig(); }},
      {"SDiv", [](auto& a, auto& b, auto&) { return W(a).SDiv(W(b)).ToBig(); }},
      {"Mod", [](auto& a, auto& b, auto&) { return W(a).Mod(W(b)).ToBig(); }},
      {"SMod", [](auto& a, auto& b, auto&) { return W(a).SMod(W(b)).ToBig(); }},
      {"Exp", [](auto& a, auto& b, auto&) { return W(a).Exp(W(b)).ToBig(); }},
      {"SignExtend", [](auto& a, auto& b, auto&) { return W(a).SignExtend(W(b)).ToBig(); }},
      {"LT", [](auto& a, auto& b, auto&) { return Flag(W(a).LT(W(b))); }},
      {"GT", [](auto& a, auto& b, auto&) { return Flag(W(a).GT(W(b))); }},
      {"SLT", [](auto& a, auto& b, auto&) { return Flag(W(a).SLT(W(b))); }},
      {"SGT", [](auto& a, auto& b, auto&) { return Flag(W(a).SGT(W(b))); }},
      {"EQ", [](auto& a, auto& b, auto&) { return Flag(W(a).EQ(W(b))); }},
      {"And", [](auto& a, auto& b, auto&) { return W(a).And(W(b)).ToBig(); }},
      {"Or", [](auto& a, auto& b, auto&) { return W(a).Or(W(b)).ToBig(); }},
      {"XOr", [](auto& a, auto& b, auto&) { return W(a).XOr(W(b)).ToBig(); }},
      {"NegV1", [](auto& a, auto& b, auto&) { return W(a).NegV1(W(b)).ToBig(); }},
      {"AddMod", [](auto& a, auto& b, auto& c) { return W(a).AddMod(W(b), W(c)).ToBig(); }},
      {"MulMod", [](auto& a, auto& b, auto& c) { return W(a).MulMod(W(b), W(c)).ToBig(); }},
      {"IsZero", [](auto& a, auto&, auto&) { return Flag(W(a).IsZero()); }},
      {"Not", [](auto& a, auto&, auto&) { return W(a).Not().ToBig(); }},
      {"GetSigned", [](auto& a, auto&, auto&) { return W(a).GetSigned().ToBig(); }},
      {"SignV1", [](auto& a, auto&, auto&) { return BigInt(W(a).SignV1()); }},
      {"SHL", [](auto& a, auto& n, auto&) { return W(a).SHL(n.Uint64()).ToBig(); }},
      {"SHR", [](auto& a, auto& n, auto&) { return W(a).SHR(n.Uint64()).ToBig(); }},
      {"SAR", [](auto& a, auto& n, auto&) { return W(a).SAR(n.Uint64()).ToBig(); }},
      {"ByteAt", [](auto& a, auto& n, auto&) { return BigInt(W(a).ByteAt(n.Int64())); }},
  };
  return ops;
}

// Every operation against Python's integers on about 100,000 generated cases.
TEST(WordCasesTest, AgreeWithPython) {
  const std::string dir = platform::testenv::TempDir("wordcases");
  const std::string file = dir + "/cases.txt";
  const std::string script = platform::testenv::Get("MORVELA_SOURCE_DIR") +
                             "/wuzo_chain/cvm/common/cvmutils/testdata/word_cases.py";
  // The script must finish before its file is opened; a non-zero status ends the test here.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + file).c_str()), 0);
  std::ifstream in(file);
  std::string line;
  int lineNo = 0;
  std::map<std::string, int> seen;
  while (std::getline(in, line)) {
    ++lineNo;
    std::istringstream fields(line);
    std::string op, a, b, c, want;
    // All five fields must be present, so an operand the operation ignores still needs a
    // placeholder.
    ASSERT_TRUE(fields >> op >> a >> b >> c >> want) << "line " << lineNo;
    auto it = Ops().find(op);
    // Stops at an unknown name before the end iterator would be dereferenced below.
    ASSERT_NE(it, Ops().end()) << op;
    // A lone dot is the placeholder and reads as 0.
    const auto val = [](const std::string& s) { return s == "." ? BigInt(0) : ParseHex(s); };
    const BigInt got = it->second(val(a), val(b), val(c));
    ASSERT_EQ(got.Text(16), ParseHex(want).Text(16)) << "line " << lineNo << ": " << line;
    ++seen[op];
  }
  // seen holds only names found in the table, so equal sizes mean that each entry had at least one
  // case.
  EXPECT_EQ(seen.size(), Ops().size());
  EXPECT_GT(lineNo, 90000);
  std::filesystem::remove_all(dir);
}

}  // namespace word_cases_test
}  // namespace wuzo_chain::cvm::common::cvmutils
