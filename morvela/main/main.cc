// morvela: imports the history of the older IM service into the newer one's databases.
//
//   morvela seq     claim clusters for this node
//   morvela sync    replay the clusters this node claimed
//   morvela group   add the contact rows that group memberships imply
//
// Any other argument, or none, runs the whole set-up and exits.

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "morvela/conf/config.h"
#include "morvela/synclog/models.h"
#include "morvela/synclog/modes.h"
#include "platform/log/abnormal_stop.h"
#include "platform/log/file_logger.h"
#include "platform/redis/client.h"

namespace {

// The directory of the cluster stores that "seq" claims from.
constexpr const char* kSeqLogRoot = "logData";

// Ends the process without tearing anything down: the tasks that libraries and stores started
// may still be running, and they end with the process.
[[noreturn]] void Exit(int status) {
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvela;
  const std::string mode = argc > 1 ? argv[1] : "";

  if (auto err = platform::log::SetupFileLogger({}); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  conf::LoadConfig();

  synclog::NewModel(conf::C);

  platform::redis::Options redisOpts;
  redisOpts.addr = conf::C.Redis.Addr;
  redisOpts.password = conf::C.Redis.Pass;
  auto redis = std::make_shared<platform::redis::Client>(redisOpts);
  if (auto err = redis->Ping(); !err.ok()) platform::log::AbnormalStop(err.Text(), 2);

  if (mode == "seq") {
    synclog::Init(kSeqLogRoot, redis, conf::C.Node);
  } else if (mode == "sync") {
    synclog::Sync(redis, conf::C.Node);
  } else if (mode == "group") {
    synclog::SyncGroupContacts();
  }
  Exit(0);
}
