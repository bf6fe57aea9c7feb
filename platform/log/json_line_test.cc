/*
 * Checks the JSON line code against independent references. A plain byte-at-a-time escaper here
 * must agree with AppendJsonString on fixed, exhaustive single-byte and random texts. The nlohmann
 * parser must read each line back to the expected message. A JsonLineWriter reused over many times
 * must give what JsonLine gives with a fresh writer for each line, which shows that its cached
 * second does not leak into the next.
 */
#include "platform/log/json_line.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

namespace platform::log {
namespace {

// The escaping done one byte at a time, the form the run-copying one must give byte for byte.
std::string EscapedByteByByte(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The shortest form of a code point up to U+10FFFF that is not a surrogate.
      size_t n = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
      // The lead byte gives the top bits and each continuation byte adds six. For E4 B8 AD: 0x4,
      // then 0x4 << 6 | 0x38 = 0x138, then 0x138 << 6 | 0x2D = 0x4E2D.
      uint32_t cp = n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; n > 0 && k < n; k++) {
        if (i + k >= s.size() || (at(i + k) & 0xC0) != 0x80) {
          // Zero both marks the sequence as invalid and ends the loop through its condition.
          n = 0;
        } else {
          cp = cp << 6 | (at(i + k) & 0x3F);
        }
      }
      // ED A0 80 passes the bit checks but decodes to 0xD800, a surrogate, and is refused here.
      // Two-byte forms need no overlong test, because lead bytes C0 and C1 were already excluded.
      if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        n = 0;
      }
      if (n == 0) {
        // Stands for one byte, as i then moves on by one: a sequence cut to E4 B8 gives two
        // replacement characters.
        out += "\xEF\xBF\xBD";
      } else {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    i++;
  }
  return out + "\"";
}

TEST(JsonLine, RunCopyingGivesTheSameBytesAsByteByByte) {
  std::vector<std::string> texts = {
      "",
      "SendMsgHandler user message from: 0x1f2e to: 0x3d4c cmd: 1 msg_type: 2 content: 100 bytes",
      "quote \" at 7, backslash \\ and \"\\\"\\ in a row",
      std::string("\0\x01\x1f\x20\x7e\x7f\x80\xff", 8),
      "\xE4\xBD\xA0\xE5\xA5\xBD, \xF0\x9F\x98\x80 and \xC3\xA9 among ASCII runs of some length",
      "cut \xE4\xBD, lone \x80\xBF, overlong \xC0\xAF \xE0\x80\xAF, surrogate \xED\xB0\x80, "
      "past U+10FFFF \xF4\x90\x80\x80, ends cut \xF0\x9F\x98",
  };
  // Every byte value, alone and at every offset within an eight-byte word of plain text.
  for (int c = 0; c < 256; c++) {
    for (size_t at = 0; at < 17; at++) {
      // Three eight-byte words. Offsets 0 to 16 put the byte at each place in the first two and at
      // the start of the third.
      std::string t(24, 'a');
      t[at] = static_cast<char>(c);
      texts.push_back(t);
    }
  }
  // A fixed seed makes the texts the same on every run, so a failure can be repeated.
  std::mt19937 rng(27);
  const std::string_view pieces[] = {
      "plain words ", "\"",       "\\",           "\n",           "\t",
      "\x01",         "\x7f",     "\xC3\xA9",     "\xE4\xB8\xAD", "\xF0\x9F\x98\x80",
      "\x80",         "\xE4\xB8", "\xED\xA0\x80", "12345678"};
  for (int k = 0; k < 300; k++) {
    std::string t;
    // Pieces join without separators, so neighbours can combine: E4 B8 followed by 80 is a valid
    // three-byte character, though neither piece is valid alone.
    for (int n = static_cast<int>(rng() % 40); n > 0; n--) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    // The existing content shows that the function appends and does not overwrite.
    std::string out = "prefix";
    AppendJsonString(out, t);
    ASSERT_EQ(out, "prefix" + EscapedByteByByte(t))
        << nlohmann::json(t).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    const auto when = std::chrono::system_clock::now();
    const std::string line = JsonLine(when, "info", t);
    const std::string head = JsonLine(when, "info", "");
    // With an empty message the line ends in two quotes, a brace and a newline. Cutting those 4
    // characters leaves everything up to the message; sharing one time value keeps the two stamps
    // equal.
    ASSERT_EQ(line, head.substr(0, head.size() - 4) + EscapedByteByByte(t) + "}\n");
  }
}

TEST(JsonLine, EscapesSoEveryLineIsOneValidJsonObject) {
  struct Case {
    std::string in;
    std::string escaped;  // what the string literal must hold
    std::string decoded;  // what a JSON reader gets back
  };
  // Some literals are split after a hex escape, since \x would take a following hex digit such as
  // the "e" of "esc" as its own. The length 17 keeps the embedded zero byte: 3 + 1 + 4 + 1 + 3 + 1
  // + 3 + 1.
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
    // The first newline found is also the last character, so there is no other.
    ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line per message";
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["level"], "info");
    EXPECT_FALSE(j["time"].get<std::string>().empty());
    EXPECT_EQ(j["msg"], tc.decoded);
  }
}

// Sets TZ for the life of the value, and puts the earlier one back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied before setenv, which may invalidate the pointer from getenv. old_ stays empty when TZ
    // was not set, and the destructor then unsets it instead of leaving an empty value.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(JsonLine, WriterGivesTheSameLinesAcrossSecondsOffsetsAndDays) {
  // A zone with daylight saving time, so that the offset changes between two lines.
  ScopedTz tz("America/New_York");
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  const auto forward = system_clock::from_time_t(1772953200);   // 2026-03-08 03:00 EDT
  const auto midnight = system_clock::from_time_t(1773028800);  // 2026-03-09 00:00 EDT
  std::vector<system_clock::time_point> times;
  for (auto base :
       {forward, midnight, forward - std::chrono::hours(5), system_clock::time_point()}) {
    // For a base after the epoch these fall in four different seconds, with several in the same
    // one: -1000, -999 and -1 share the second before the base. So the writer both reuses and
    // replaces its cached text. The bases also step back in time.
    for (int ms : {-1001, -1000, -999, -1, -1, 0, 0, 1, 999, 1000, 1500}) {
      times.push_back(base + milliseconds(ms));
    }
  }
  // One writer serves all the times; a new one for each would have nothing cached to get wrong.
  JsonLineWriter writer;
  std::string out;
  for (auto t : times) {
    size_t from = out.size();
    int day = writer.Append(out, t, "info", "one \"line\"");
    ASSERT_EQ(out.substr(from), JsonLine(t, "info", "one \"line\""));
    time_t secs = system_clock::to_time_t(t);
    tm local{};
    localtime_r(&secs, &local);
    EXPECT_EQ(day, (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
  }
  // The run did cross the change of offset.
  EXPECT_NE(JsonLine(forward - milliseconds(1), "info", "").find("01:59:59.999-05:00"),
            std::string::npos);
  // One millisecond later local time reads an hour more, as 02:00 to 03:00 is skipped that day.
  EXPECT_NE(JsonLine(forward, "info", "").find("03:00:00.000-04:00"), std::string::npos);
}

}  // namespace
}  // namespace platform::log
