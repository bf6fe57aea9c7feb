/*
 * Replaces the running node with a fresh instance of the same executable. NotifyRestart finds its
 * own path, puts the argument into a copy of the environment through RestartEnv, spawns the child
 * and only then kills its own process. Whatever follows the kill runs only while the process is
 * still alive, and ends in a port check.
 */
#include "wuzo_chain/mining/restart/restart.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace wuzo_chain::mining::restart {

namespace {

// The code is a parameter because posix_spawn and its helpers return it rather than set errno.
platform::error::Error Errno(std::string_view what, int err) {
  return platform::error::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

}  // namespace

std::vector<std::string> RestartEnv(const std::vector<std::string>& env,
                                    std::string_view argument) {
  const std::string entry = fmt::format("{}={}", kEnvRestartArgKey, argument);
  // The '=' keeps longer names that begin alike from matching. For argument z, {A=1,
  // envRestartArgKey=x, B=2, envRestartArgKey=y} becomes {A=1, envRestartArgKey=z, B=2}: the first
  // match is replaced in place, later ones are dropped.
  const std::string prefix = fmt::format("{}=", kEnvRestartArgKey);
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool replaced = false;
  for (const auto& e : env) {
    if (e.starts_with(prefix)) {
      if (!replaced) out.push_back(entry);
      replaced = true;
    } else {
      out.push_back(e);
    }
  }
  if (!replaced) out.push_back(entry);
  return out;
}

platform::error::Error NotifyRestart(std::string_view argument, uint16_t webPort,
                                     const platform::log::ConsoleLogger& log,
                                     platform::clock::Clock* clock) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return platform::error::Error::New("program path: " + ec.message());
  const int mainPID = getpid();

  const std::vector<std::string> args = {self.string(), "restart"};
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  env = RestartEnv(env, argument);

  // These arrays point into the strings of args and env, so neither may change until the spawn
  // returns; both arrays need a closing null.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string dir = self.parent_path().string();
  // Changes the folder of the child alone.
  int rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t child = 0;
  if (rc == 0) rc = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Errno("start new instance", rc);
  log.Info().Msgf("Process PID {} Starting Child Process PID {} With Args:[{}]", mainPID, child,
                  fmt::join(args, " "));

  log.Info().Msgf("Exit Process PID:{}", mainPID);
  if (kill(mainPID, 0) != 0) return Errno("find process", errno);
  // SIGKILL cannot be caught, so no destructor or exit handler runs here.
  kill(mainPID, SIGKILL);

  constexpr auto kStillRunning = std::chrono::seconds(5);
  if (clock) {
    clock->Sleep(kStillRunning);
  } else {
    std::this_thread::sleep_for(kStillRunning);
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Errno("listen", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(webPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    close(fd);
    return Errno("listen", err);
  }
  close(fd);
  return {};
}

}  // namespace wuzo_chain::mining::restart
