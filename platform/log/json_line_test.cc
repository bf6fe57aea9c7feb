#include "platform/log/json_line.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace platform::log {
namespace {

TEST(JsonLine, EscapesSoEveryLineIsOneValidJsonObject) {
  struct Case {
    std::string in;
    std::string escaped;  // what the string literal must hold
    std::string decoded;  // what a JSON reader gets back
  };
  const Case cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")", "l1\nl2\r\tx"},
      {std::string("nul\0bell\x07"
                   "esc\x1b"
                   "del\x7f",
                   17),
       R"("nul\u0000bell\u0007esc\u001bdel\u007f")",
       std::string("nul\0bell\x07"
                   "esc\x1b"
                   "del\x7f",
                   17)},
      {"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80",
       "\"h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80\"",
       "h\xC3\xA9llo \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong '/', a
      // surrogate.
      {"a\x80"
       "b\xE4\xB8"
       "c\xC0\xAF"
       "d\xED\xA0\x80",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"
       "d\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& tc : cases) {
    std::string out;
    AppendJsonString(out, tc.in);
    EXPECT_EQ(out, tc.escaped);
    std::string line = JsonLine(std::chrono::system_clock::now(), "info", tc.in);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per message";
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["level"], "info");
    EXPECT_FALSE(j["time"].get<std::string>().empty());
    EXPECT_EQ(j["msg"], tc.decoded);
  }
}

}  // namespace
}  // namespace platform::log
