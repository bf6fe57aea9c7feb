#include "utils/init.h"

#include "platform/log/console_logger.h"
#include "utils/error.h"

namespace utils {

void Init() {
  RegisterBaseErrorCodes();
  platform::log::LogBuildDefaultConsole();
}

}  // namespace utils
