/*
 * Checks the configuration, opens the daily sink and installs a logger over it as spdlog's
 * default. Every failure returns before that step, so the previous default logger stays in place.
 */
#include "platform/log/file_logger.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "platform/sched/scheduler.h"

namespace platform::log {

error::Error SetupFileLogger(const FileLogConfig& cfg) {
  if (cfg.mode != "file") return error::Error::New("log: unsupported mode \"" + cfg.mode + "\"");
  auto level = spdlog::level::from_str(cfg.level);
  // from_str answers "off" for any name it does not know.
  if (level == spdlog::level::off && cfg.level != "off") {
    return error::Error::New("log: unknown level \"" + cfg.level + "\"");
  }
  auto sink = DailyJsonSink::Open(cfg.path, "morvela", cfg.compress, cfg.clock);
  if (!sink) return error::Wrap("log", sink.error());
  auto logger = std::make_shared<spdlog::logger>("morvela", *sink);
  logger->set_level(level);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);

  // Kept across calls so that a repeated setup adds no second timer. The callback looks up the
  // default logger on each run and so flushes a newly installed one too.
  static std::shared_ptr<sched::Timer> flusher;
  if (flusher == nullptr) {
    flusher = sched::Scheduler::Default().Every(std::chrono::seconds(1),
                                                [] { spdlog::default_logger()->flush(); });
  }
  return {};
}

}  // namespace platform::log
