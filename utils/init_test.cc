/*
 * Runs the package's start-up in child processes and checks what it leaves behind. Each case is a
 * death test: the parent judges the child by its exit code and by what it wrote to stderr. One
 * case inspects the tables, the stop channel and the logger after a single call, the other makes
 * the call twice and expects the process to stop.
 */
#include "utils/init.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/log/console_logger.h"
#include "utils/error.h"
#include "utils/multihash.h"

namespace utils {
namespace {

// Init fills process-wide state once, so each case runs in a fresh process.
class InitDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Works by exit code: a false condition is printed and ends the child with 1, which the expected
// code 0 rejects.
#define CHECK_OR_EXIT(cond)                        \
  do {                                             \
    if (!(cond)) {                                 \
      std::fprintf(stderr, "failed: %s\n", #cond); \
      std::exit(1);                                \
    }                                              \
  } while (0)

TEST_F(InitDeathTest, RegistryTablesAndLogger) {
  // Names outnumber codes by one because "sha3" is a second name for code 20; the 64 and 32 are
  // the two BLAKE2 ranges.
  EXPECT_EXIT(
      {
        CHECK_OR_EXIT(Names().empty());
        Init();
        CHECK_OR_EXIT(errorCodeMap().Load(ERROR_CODE_system_error_self) == "系统错误--自己节点");
        CHECK_OR_EXIT(Names().size() == 17 + 64 + 32);
        CHECK_OR_EXIT(Codes().size() == 16 + 64 + 32);
        CHECK_OR_EXIT(DefaultLengths().size() == Codes().size());
        CHECK_OR_EXIT(Names().at("sha3") == 20 && Names().at("sha3-512") == 20);
        CHECK_OR_EXIT(Codes().at(20) == "sha3-512");
        CHECK_OR_EXIT(DefaultLengths().at(ID) == -1 && DefaultLengths().at(MURMUR3) == 4);
        CHECK_OR_EXIT(Names().at("dbl-sha2-256") == 0x56);
        CHECK_OR_EXIT(Codes().at(BLAKE2B_MIN) == "blake2b-8" && DefaultLengths().at(0xb201) == 1);
        CHECK_OR_EXIT(Codes().at(BLAKE2B_MAX) == "blake2b-512" &&
                      DefaultLengths().at(0xb240) == 64);
        CHECK_OR_EXIT(Codes().at(BLAKE2S_MIN) == "blake2s-8");
        CHECK_OR_EXIT(Names().at("blake2s-256") == BLAKE2S_MAX &&
                      DefaultLengths().at(BLAKE2S_MAX) == 32);
        CHECK_OR_EXIT(EB == uint64_t{1} << 60 && KB == 1024);
        CHECK_OR_EXIT(stopservice.TrySend(true) && !stopservice.TrySend(true));  // one slot
        platform::log::LogZero().Info().Msg("logger is up");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "\"m\":\"logger is up\"");
}

TEST_F(InitDeathTest, SecondCallStops) {
  // The second call stops at the first code it registers again, 0, with exit code 2.
  EXPECT_EXIT(
      {
        Init();
        Init();
      },
      testing::ExitedWithCode(2), "error code repeat:0");
}

}  // namespace
}  // namespace utils
