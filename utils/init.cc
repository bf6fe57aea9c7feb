#include "utils/init.h"

#include "platform/log/console_logger.h"
#include "utils/error.h"
#include "utils/multihash.h"
#include "utils/task.h"

namespace utils {

std::once_flag initRandomName;
Chan<bool> stopservice(1);

void Init() {
  RegisterBaseErrorCodes();
  InitMultihashTables();
  platform::log::LogBuildDefaultConsole();
  AddBlake2Rows();
  // Last: the scheduler task. The rate-token table and the task-class registry are globals, set up
  // before main.
  StartTask();
}

}  // namespace utils
