/*
 * Checks the error record's JSON text byte for byte and the rules of the code registry: the first
 * text wins, a repeat is refused and logged, and the fatal variant exits. The registry is shared
 * by the whole process and its entries are never removed, so each test that registers codes uses
 * numbers of its own. Log output is read by capturing stderr around the call under test.
 */
#include "utils/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/log/console_logger.h"

namespace utils {
namespace {

TEST(ERROR, SuccessAndFailure) {
  const struct {
    ERROR e;
    bool success;
  } cases[] = {
      {{0, ""}, true},           {{0, "still fine"}, true},
      {{5, ""}, false},          {{UINT64_MAX, "x"}, false},
      {NewErrorSuccess(), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.CheckSuccess(), c.success) << c.e.String();
    EXPECT_EQ(c.e.CheckFail(), !c.success) << c.e.String();
  }
  ERROR self = NewErrorSysSelf(platform::error::Error::New("disk full"));
  EXPECT_EQ(self, (ERROR{ERROR_CODE_system_error_self, "disk full"}));
}

TEST(ERROR, JsonText) {
  const struct {
    ERROR e;
    std::string want;
  } cases[] = {
      {{0, ""}, R"({"c":0,"m":""})"},
      {{2, ""}, R"({"c":2,"m":""})"},
      {{40005, "a<b"}, R"({"c":40005,"m":"a\u003cb"})"},
      {{1, "<>&\"\\/"}, R"({"c":1,"m":"\u003c\u003e\u0026\"\\/"})"},
      {{1, "\b\f\n\r\t\x01\x1f\x7f"},
       R"({"c":1,"m":"\b\f\n\r\t\u0001\u001f)"
       "\x7f"
       R"("})"},
      {{1, "\xe2\x80\xa8|\xe2\x80\xa9"}, R"({"c":1,"m":"\u2028|\u2029"})"},
      {{1, "未找到此地址"}, R"({"c":1,"m":"未找到此地址"})"},
      // Bad lead byte, truncated sequence, overlong form, surrogate: one \ufffd per byte.
      {{1, "\xff|\xe6\x9c|\xc0\xaf|\xed\xa0\x80"},
       R"({"c":1,"m":"\ufffd|\ufffd\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd"})"},
      {{UINT64_MAX, ""}, R"({"c":18446744073709551615,"m":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.String(), c.want);
    EXPECT_EQ(c.e.Error(), c.want);
    auto j = nlohmann::json::parse(c.e.String());  // always valid JSON
    EXPECT_EQ(j["c"].get<uint64_t>(), c.e.Code);
  }
  // The whole text is {"c":0,"m":""}, which is 14 characters with no blanks.
  EXPECT_EQ(NewErrorSuccess().String().size(), 14u);
}

// The keys of a JSON object line in order, as python3's json module reads them.
std::string PythonKeys(const std::string& line) {
  const std::string path = testing::TempDir() + "/utils_error_line.json";
  // The temporary stream is closed at the end of this statement, so the line is fully written
  // before python3 opens the file.
  std::ofstream(path) << line;
  const std::string cmd =
      "/usr/bin/python3 -c 'import json,sys; print(\",\".join(json.load(open(sys.argv[1]))))' " +
      path;
  // If the command cannot be started the result stays empty, and the caller's comparison fails
  // instead of crashing.
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

TEST(Registry, RepeatedCodeIsRefusedAndLogged) {
  platform::log::LogBuildDefaultConsole();
  EXPECT_TRUE(RegisterErrorCode(40001, "first").ok());
  // Capture starts after the first registration, so the text holds just what the refused one logs.
  testing::internal::CaptureStderr();
  auto err = RegisterErrorCode(40001, "second");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.Text(), "error code repeat:40001");
  EXPECT_EQ(errorCodeMap().Load(40001), "first");

  // One line is required before parsing, as a second record would make the text invalid JSON.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto j = nlohmann::ordered_json::parse(out);
  EXPECT_EQ(j["l"], "error");
  EXPECT_EQ(j["error code repeat"].get<uint64_t>(), 40001u);
  EXPECT_EQ(j["c"].get<std::string>().rfind("error.cc:", 0), 0u);
  // Joining a Python dict yields its keys in the order they were read, so this fixes the field
  // order of the log line; the newline comes from print.
  EXPECT_EQ(PythonKeys(out), "l,error code repeat,t,c\n");

  // Codes of 2^63 and more print unsigned.
  const uint64_t big = (uint64_t{1} << 63) + 5;
  EXPECT_TRUE(RegisterErrorCode(big, "big").ok());
  testing::internal::CaptureStderr();
  EXPECT_EQ(RegisterErrorCode(big, "again").Text(), "error code repeat:9223372036854775813");
  // The colon and comma around the digits show that the code is logged as a bare number, neither
  // quoted nor negative.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(":9223372036854775813,"),
            std::string::npos);
}

TEST(Registry, BaseCodes) {
  RegisterBaseErrorCodes();
  EXPECT_EQ(errorCodeMap().Load(ERROR_CODE_success), "成功");
  EXPECT_EQ(errorCodeMap().Load(ERROR_CODE_system_error_remote), "系统错误--远程节点");
  EXPECT_EQ(errorCodeMap().Load(ERROR_CODE_system_error_self), "系统错误--自己节点");
  EXPECT_EQ(errorCodeMap().Load(3), std::nullopt);
}

TEST(RegistryDeathTest, FatalVariantStopsTheProcess) {
  // This style runs the test binary afresh for the child, so the statement does not inherit a
  // half-copied threaded process, and 40002 is registered in the child alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RegErrCodeExistFatal(40002, "a");
        RegErrCodeExistFatal(40002, "b");
      },
      testing::ExitedWithCode(2), "error code repeat:40002");
}

TEST(Registry, ConcurrentRegistrationHasOneWinner) {
  constexpr uint64_t kCode = 777001;
  std::atomic<int> wins{0};
  std::atomic<int> repeats{0};
  // Holds the threads in a spin until all 16 exist, so that their registrations overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      auto err = RegisterErrorCode(kCode, "text " + std::to_string(t));
      if (err.ok()) {
        wins++;
      } else if (err.Text() == "error code repeat:777001") {
        // Counts refusals by their exact text; any other error would leave the sum of both
        // counters below 16.
        repeats++;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(repeats.load(), 15);
  // Whichever thread wins is up to scheduling, so just the common prefix of the stored text is
  // checked.
  EXPECT_EQ(errorCodeMap().Load(kCode)->rfind("text ", 0), 0u);
}

}  // namespace
}  // namespace utils
