// morvela: imports the history of the older IM service into the newer one's databases.
//
//   morvela seq     claim clusters for this node
//   morvela sync    replay the clusters this node claimed
//   morvela group   add the contact rows that group memberships imply
//
// Any other argument, or none, runs the whole set-up and exits.

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fmt/format.h"
#include "keystore/v2/coin_address/init.h"
#include "keystore/v2/init.h"
#include "keystore/v2/protobuf/register.h"
#include "morvela/conf/config.h"
#include "morvela/improto/improto.h"
#include "morvela/synclog/file_log_store.h"
#include "morvela/synclog/group_contacts.h"
#include "morvela/synclog/handlers.h"
#include "morvela/synclog/models.h"
#include "morvela/synclog/modes.h"
#include "morvela/synclog/replay.h"
#include "platform/log/abnormal_stop.h"
#include "platform/log/file_logger.h"
#include "platform/redis/client.h"
#include "quellnet/config/config.h"
#include "quellnet/engine/init.h"
#include "quellnet/engine/protos/register.h"
#include "quellnet/ntp/ntp.h"
#include "quellnet/protos/register.h"
#include "storage/init.h"
#include "utils/init.h"
#include "utils/protos/register.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/cvm/abi/bind/bind.h"
#include "wuzo_chain/cvm/abi/init.h"
#include "wuzo_chain/cvm/common/cvmutils/init.h"
#include "wuzo_chain/cvm/common/hexutil/init.h"
#include "wuzo_chain/cvm/common/init.h"
#include "wuzo_chain/cvm/common/math/big.h"
#include "wuzo_chain/cvm/vm/instructions/interpreter.h"
#include "wuzo_chain/cvm/vm/opcodes/opcodes.h"
#include "wuzo_chain/cvm/vm/params/params.h"
#include "wuzo_chain/cvm/vm/precompiledContracts/precompiled.h"
#include "wuzo_chain/protos/register.h"
#include "wuzoim/protos/register.h"
#include "wuzoim/tools/tools.h"

namespace {

// Ends the process without tearing anything down: the tasks that libraries and stores started
// may still be running, and they end with the process.
[[noreturn]] void Exit(int status) {
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// A setting or input that cannot work: one line on standard error and in the log.
[[noreturn]] void Refuse(const std::string& line, int status) {
  spdlog::error("{}", line);
  std::fprintf(stderr, "%s\n", line.c_str());
  Exit(status);
}

// The mode's summary: in the log and on standard output; status 3 when work was left undone.
template <class S>
[[noreturn]] void Finish(const S& summary, const std::string& line) {
  spdlog::info("{}", line);
  std::printf("%s\n", line.c_str());
  Exit(summary.Incomplete() ? 3 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace morvela;
  const std::string mode = argc > 1 ? argv[1] : "";

  // The linked libraries' start-up, in the order they depend on each other. The engine's logger
  // (console, debug level) carries the IM packages' own lines, such as a user message that does
  // not decode. The network clock asks the servers of MORVELA_NTP_SERVERS unless
  // MORVELA_NTP_AUTOSTART is "0".
  ::utils::Init();
  quellnet::ntp::Start();
  // The engine's logger on the console; the overlay's configuration asks for the console again
  // and is refused with one error line.
  (void)quellnet::engine::Init();
  (void)quellnet::config::Init();
  quellnet::engine::protos::RegisterRecords();
  quellnet::protos::RegisterRecords();
  keystore::v2::Init();
  keystore::v2::coin_address::Init();
  keystore::v2::protobuf::RegisterRecords();
  wuzoim::protos::RegisterRecords();
  utils::protos::RegisterRecords();
  wuzo_chain::protos::RegisterRecords();
  if (auto err = wuzo_chain::config::Init(); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    Exit(1);
  }
  wuzoim::tools::CreateCaches();
  wuzo_chain::cvm::common::hexutil::Init();
  wuzo_chain::cvm::common::math::Init();
  wuzo_chain::cvm::common::Init();
  wuzo_chain::cvm::common::cvmutils::Init();
  wuzo_chain::cvm::abi::Init();
  wuzo_chain::cvm::abi::bind::Init();
  wuzo_chain::cvm::vm::opcodes::Init();
  wuzo_chain::cvm::vm::params::Init();
  wuzo_chain::cvm::vm::precompiledContracts::Init();
  wuzo_chain::cvm::vm::instructions::Load();
  ::storage::Init();

  if (auto err = platform::log::SetupFileLogger({}); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }

  platform::log::FlushOnAbnormalEnd();

  conf::LoadConfig();
  if (std::string bad = conf::CheckForMode(conf::C, mode); !bad.empty()) Refuse(bad, 1);

  if (auto err = morvela::improto::Register(); !err.ok())
    platform::log::AbnormalStop(err.Text(), 1);
  synclog::RegisterHandlers();
  synclog::SetLogStoreOpener(synclog::FileLogStoreOpener());

  // "seq" needs nothing of MySQL, so a MySQL that is down does not stop it.
  synclog::NewModel(conf::C, /*pingMysql=*/mode != "seq");

  auto redis = std::make_shared<platform::redis::Client>(synclog::RedisOptions(conf::C));
  if (auto err = redis->Ping(); !err.ok()) platform::log::AbnormalStop(err.Text(), 2);

  synclog::Replayer& replayer = synclog::Default();
  const conf::LimitsConfig& limits = conf::C.Limits;
  replayer.retryTotal = std::chrono::milliseconds(limits.RetryTotal);
  replayer.maxFailures = limits.MaxFailures;

  if (mode == "seq") {
    // A claim that could not be written is a failed run, not a finished one.
    if (auto err = synclog::Init(replayer, synclog::SeqLogRoot, *redis, conf::C.Node); !err.ok()) {
      spdlog::error("seq: {}", err.Text());
      std::fprintf(stderr, "seq: %s\n", err.Text().c_str());
      std::printf("%s\n", replayer.Summarize().Line("seq").c_str());
      Exit(1);
    }
    synclog::Summary sum = replayer.Summarize();
    Finish(sum, sum.Line("seq"));
  } else if (mode == "sync") {
    // A root that is not there is a wrong working directory, not an empty import.
    std::error_code ec;
    if (!std::filesystem::is_directory(synclog::SyncLogRoot, ec)) {
      Refuse(fmt::format("sync: log root {} is not a directory", synclog::SyncLogRoot), 2);
    }
    synclog::Summary sum = synclog::RunSync(replayer, *redis, conf::C.Node, synclog::SyncOptions{});
    Finish(sum, sum.Line("sync"));
  } else if (mode == "group") {
    synclog::GroupSummary sum = synclog::SyncGroupContacts();
    Finish(sum, sum.Line());
  }
  Exit(0);
}
