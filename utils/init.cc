#include "utils/init.h"

#include "platform/log/console_logger.h"
#include "utils/error.h"
#include "utils/task.h"

namespace utils {

void Init() {
  RegisterBaseErrorCodes();
  platform::log::LogBuildDefaultConsole();
  // Last: the scheduler task. The rate-token table and the task-class registry are globals, set up
  // before main.
  StartTask();
}

}  // namespace utils
