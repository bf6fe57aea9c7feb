#include "wuzo_chain/mining/restart/restart.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testenv/testenv.h"

extern char** environ;

namespace wuzo_chain::mining::restart {
namespace {

TEST(RestartEnv, ReplacesOrAppends) {
  EXPECT_EQ(RestartEnv({"A=1"}, "abc"), (std::vector<std::string>{"A=1", "envRestartArgKey=abc"}));
  EXPECT_EQ(RestartEnv({"envRestartArgKey=old", "A=1", "envRestartArgKey=x"}, ""),
            (std::vector<std::string>{"envRestartArgKey=", "A=1"}));
  // A longer name that merely begins the same stays.
  EXPECT_EQ(RestartEnv({"envRestartArgKeyX=1"}, "a"),
            (std::vector<std::string>{"envRestartArgKeyX=1", "envRestartArgKey=a"}));
}

struct ProbeRun {
  int status = 0;
  std::string out;
};

// Runs the probe with its standard output on a pipe and reads until every writer, the first
// instance and the new one, has closed it.
ProbeRun RunProbe(const std::string& arg, std::vector<std::string> env) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  // Run from elsewhere, so the new instance's folder is seen to be set.
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  std::string prog =
      platform::testenv::BinaryPath("wuzo_chain/mining/restart/wuzo_chain_mining_restart_probe");
  std::vector<char*> argv = {prog.data(), const_cast<char*>(arg.c_str()), nullptr};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  ProbeRun r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  close(fds[0]);
  EXPECT_EQ(waitpid(pid, &r.status, 0), pid);
  return r;
}

TEST(NotifyRestart, StartsNewInstanceAndEndsOwnProcess) {
  const std::string prog =
      platform::testenv::BinaryPath("wuzo_chain/mining/restart/wuzo_chain_mining_restart_probe");
  const std::string dir = std::filesystem::path(prog).parent_path().string();
  const std::string head = "arg " + prog + "\narg restart\ncwd " + dir + "\n";
  struct Case {
    std::string arg;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"abc", {"PATH=/usr/bin"}, head + "env envRestartArgKey=abc\n"},
      {"abc", {"envRestartArgKey=old", "PATH=/usr/bin"}, head + "env envRestartArgKey=abc\n"},
      {"", {"PATH=/usr/bin"}, head + "env envRestartArgKey=\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    ProbeRun r = RunProbe(c.arg, c.env);
    // The first instance is gone by its own kill, not by returning.
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(WTERMSIG(r.status), SIGKILL);
    EXPECT_EQ(r.out, c.want);
  }
}

}  // namespace
}  // namespace wuzo_chain::mining::restart
