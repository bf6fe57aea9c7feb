// Opcode semantics and gas against cases our own Python script computes from the machine's rules.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/cvm/vm/test_machine.h"

namespace wuzo_chain::cvm::vm {
namespace {

// Reads two digits per byte; a single digit left at the end is ignored.
Bytes FromHex(const std::string& h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return b;
}

TEST(OpcodeCases, AgreeWithPython) {
  const std::string script =
      platform::testenv::Get("MORVELA_SOURCE_DIR") + "/wuzo_chain/cvm/vm/testdata/opcode_cases.py";
  FILE* p = popen(("/usr/bin/python3 " + script + " 46 80").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  // A script that fails part way has a nonzero exit status, which stops the test before incomplete
  // output is compared.
  ASSERT_EQ(pclose(p), 0);

  std::istringstream lines(text);
  std::string line;
  std::map<std::string, int> seen;
  TestMachine m;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string name, code, want;
    uint64_t gasLeft = 0;
    // Each line holds four fields parted by blanks: the case name, the code in hex, the expected
    // result in hex and the gas left from 1,000,000.
    ASSERT_TRUE(f >> name >> code >> want >> gasLeft) << line;
    auto r = m.Exec(FromHex(code), 1'000'000);
    ASSERT_TRUE(r.err.ok()) << name << ": " << r.err.Text() << "\n" << line;
    ASSERT_EQ(r.result.ResultData, FromHex(want)) << name << "\n" << line;
    ASSERT_EQ(r.result.GasLeft, gasLeft) << name << "\n" << line;
    ++seen[name];
  }
  // Without this count, a script that printed nothing would pass, as the loop would have no line
  // to check.
  EXPECT_EQ(seen.size(), 28u);  // 25 opcodes, SHA3 and two copies
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm
