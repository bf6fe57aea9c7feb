// A small program for the restart test. Started with an argument it restarts itself with that
// argument; its new instance writes what it was given to standard output (shared with the first
// instance) and exits.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "wuzo_chain/mining/restart/restart.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "restart") == 0) {
    std::string out;
    for (int i = 0; i < argc; ++i) out += "arg " + std::string(argv[i]) + "\n";
    out += "cwd " + std::filesystem::current_path().string() + "\n";
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "envRestartArgKey", 16) == 0) out += "env " + std::string(*e) + "\n";
    }
    std::fputs(out.c_str(), stdout);
    return 0;
  }
  const std::string arg = argc >= 2 ? argv[1] : "";
  auto err = wuzo_chain::mining::restart::NotifyRestart(arg, 0);
  std::fprintf(stderr, "restart failed: %s\n", err.Text().c_str());
  return 3;
}
