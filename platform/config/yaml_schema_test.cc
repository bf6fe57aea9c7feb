/*
 * Checks decoding through a small settings struct with one nested section: the values that arrive,
 * the error texts, and the fields that must stay untouched. SchemaOf ties a Settings object to a
 * schema, Decode or DecodeFile writes through it, and Texts turns the errors into strings that can
 * be compared.
 */
#include "platform/config/yaml_schema.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testenv/testenv.h"

namespace platform::config {
namespace {

// The zero and empty defaults are the mark of a field that no decode has written.
struct Settings {
  int64_t node = 0;
  int64_t port = 0;
  std::string host;
  std::string pass;
};

// The schema points into s, so s must stay alive while it is used. db is filled before Section,
// which copies it.
Schema SchemaOf(Settings& s) {
  Schema db;
  db.Text("Ip", &s.host).Int("Port", &s.port).Text("Pass", &s.pass);
  Schema root;
  root.Int("Node", &s.node).Section("Mysql", db);
  return root;
}

std::vector<std::string> Texts(const std::vector<error::Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.Text());
  return out;
}

TEST(ConfigDecode, FillsFieldsAndReportsEachMisfitOnOneLine) {
  struct Case {
    std::string name;
    std::string yaml;
    Settings want;
    std::vector<std::string> errors;
  };
  // The expected errors are in document order, with lines counted from 1. 9223372036854775808 is
  // 2^63, one more than an int64_t holds; -0x10 is -16; the quoted '5' is refused though its
  // digits would fit.
  const std::vector<Case> cases = {
      {"keys in any case",
       "NODE: 7\nmysql:\n  IP: h1\n  port: 3306\n  pAsS: s3\n",
       {7, 3306, "h1", "s3"},
       {}},
      {"unknown keys ignored, integers in other forms",
       "Node: -0x10\nOther: 1\nMysql: {Port: +9}\n",
       {-16, 9, "", ""},
       {}},
      {"later duplicate wins", "node: 1\nNode: 2\n", {2, 0, "", ""}, {}},
      {"empty values keep zero", "Node:\nMysql:\n  Ip:\n", {0, 0, "", ""}, {}},
      {"empty document", "", {0, 0, "", ""}, {}},
      {"text in a number keeps the other fields",
       "Node: abc\nMysql:\n  Ip: h\n  Port: 12.5\n  Pass: p\n",
       {0, 0, "h", "p"},
       {"line 1: cannot decode \"abc\" into Node (a 64-bit integer)",
        "line 4: cannot decode \"12.5\" into Mysql.Port (a 64-bit integer)"}},
      {"quoted number and overflow",
       "Node: '5'\nMysql: {Port: 9223372036854775808}\n",
       {0, 0, "", ""},
       {"line 1: cannot decode \"5\" into Node (a 64-bit integer)",
        "line 2: cannot decode \"9223372036854775808\" into Mysql.Port (a 64-bit integer)"}},
      {"a secret in the wrong shape is not shown",
       "Mysql:\n  Pass: [hunter2]\n  Port: 1\n",
       {0, 1, "", ""},
       {"line 2: cannot decode a sequence into Mysql.Pass (a text)"}},
      {"section of the wrong shape",
       "Mysql: 5\nNode: 3\n",
       {3, 0, "", ""},
       {"line 1: cannot decode a scalar into Mysql (a mapping is expected)"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh for each case, so values cannot carry over.
    Settings got;
    auto errs = Decode(tc.yaml, SchemaOf(got));
    EXPECT_EQ(Texts(errs), tc.errors);
    EXPECT_EQ(got.node, tc.want.node);
    EXPECT_EQ(got.port, tc.want.port);
    EXPECT_EQ(got.host, tc.want.host);
    EXPECT_EQ(got.pass, tc.want.pass);
  }
}

TEST(ConfigDecode, UnparsableOrUnreadableInputSetsNothing) {
  Settings got;
  // Node stands before the broken line and must still not be set, as the whole text is parsed
  // first.
  auto errs = Decode("Node: 5\nMysql: [unclosed\n", SchemaOf(got));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(got.node, 0);

  std::string dir = testenv::TempDir("configfile");
  errs = DecodeFile(dir + "/config.yaml", SchemaOf(got));
  ASSERT_EQ(Texts(errs),
            std::vector<std::string>{"open " + dir + "/config.yaml: No such file or directory"});
  errs = DecodeFile(dir, SchemaOf(got));
  ASSERT_EQ(errs.size(), 1u);

  // The temporary stream closes at the end of the statement, so the file is complete when it is
  // read.
  std::ofstream(dir + "/config.yaml") << "node: 11\n";
  errs = DecodeFile(dir + "/config.yaml", SchemaOf(got));
  EXPECT_TRUE(errs.empty());
  EXPECT_EQ(got.node, 11);
}

}  // namespace
}  // namespace platform::config
