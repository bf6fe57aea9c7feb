// Every test binary that links the engine: with the test setting MORVELA_TEST_LOG (a level:
// "debug", "info", "warn" or "error") the engine's logger is on from the start, at that level,
// writing into a file in the binary's own temporary folder, so that every log text the tests
// reach is formatted. The folder's path is printed first; it is removed when every test passed
// and kept otherwise. A test that sets up the logger itself replaces this output.
//
// The engine links this library into test code only, and names the symbol below for the linker,
// so that its initialiser runs before the tests whatever the binary calls.

#include "quellnet/engine/testing/test_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/testenv/testenv.h"
#include "quellnet/engine/log.h"

namespace quellnet::engine::testing {
namespace {

class TestLog final : public ::testing::Environment {
 public:
  explicit TestLog(std::string dir) : dir_(std::move(dir)) {}
  void TearDown() override {
    if (!::testing::UnitTest::GetInstance()->Passed()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  const std::string dir_;
};

std::string& OnFile() {
  static std::string path;
  return path;
}

int StartTestLog() {
  const char* level = std::getenv("MORVELA_TEST_LOG");
  if (level == nullptr || *level == '\0') return 0;
  const std::string dir = platform::testenv::TempDir("test-log");
  const std::string path = dir + "/engine.log";
  OnFile() = path;
  if (platform::error::Error err = GlobalInit("file", path, level, 1)) {
    std::fprintf(stderr, "MORVELA_TEST_LOG=%s: %s\n", level, err.Text().c_str());
    std::abort();
  }
  std::fprintf(stderr, "engine log at %s level: %s\n", level, path.c_str());
  ::testing::AddGlobalTestEnvironment(new TestLog(dir));
  return 1;
}

}  // namespace

std::string TestLogFile() { return OnFile(); }

void LogAtLeast(int level) {
  if (LeveledLogger* l = Log()) {
    if (l->GetLevel() < level) l->SetLevel(level);
    return;
  }
  const char* name = level >= LevelDebug  ? "debug"
                     : level >= LevelInfo ? "info"
                     : level >= LevelWarn ? "warn"
                                          : "error";
  const std::string path = platform::testenv::TempDir("test-log") + "/engine.log";
  if (platform::error::Error err = GlobalInit("file", path, name, 1)) {
    std::fprintf(stderr, "engine log: %s\n", err.Text().c_str());
    std::abort();
  }
}

}  // namespace quellnet::engine::testing

// Named by the engine's link options for test code.
extern "C" {
extern const int MorvelaEngineTestLog;
const int MorvelaEngineTestLog = quellnet::engine::testing::StartTestLog();
}
